-- The indexes the service's statements rely on.
--
-- Every statement here is idempotent: run the file as often as you like, on
-- an empty development database (right after sql/schema.sql) or on a shared
-- database that already holds the catalogue:
--
--   psql -v ON_ERROR_STOP=1 -d DBNAME -f sql/indexes.sql
--
-- A plain CREATE INDEX blocks writes to its table while it builds. On a busy
-- database build them with CREATE INDEX CONCURRENTLY instead: it does not
-- block writers, but it cannot run inside a transaction block, so give the
-- statements to psql one at a time in autocommit mode (no -1, no BEGIN):
--
--   sed 's/^CREATE INDEX IF NOT EXISTS/CREATE INDEX CONCURRENTLY IF NOT EXISTS/' sql/indexes.sql \
--     | psql -v ON_ERROR_STOP=1 -d DBNAME
--
-- A concurrent build that fails (or is cancelled) leaves an INVALID index
-- behind, which IF NOT EXISTS then skips: find them with
--   SELECT indexrelid::regclass FROM pg_index WHERE NOT indisvalid;
-- drop each (DROP INDEX CONCURRENTLY name) and run the file again. The
-- service checks at start-up that every index below exists and is valid, and
-- logs one warning line naming those that are not.
--
-- The file holds plain SQL only (no psql meta-commands), so it also loads as
-- one multi-statement string through libpq.

-- Case-insensitive substring filters (name ILIKE '%…%') use trigram indexes.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- ---------------------------------------------------------------------------
-- Older system: OAuth2
-- ---------------------------------------------------------------------------

-- Rotation and logout delete all access tokens of one session.
CREATE INDEX IF NOT EXISTS system_oauth2_access_token_refresh_token_idx
  ON system_oauth2_access_token (refresh_token);

-- ---------------------------------------------------------------------------
-- Catalogue
-- ---------------------------------------------------------------------------

-- Listings of all visible apps, newest first.
CREATE INDEX IF NOT EXISTS zem_app_create_time_idx ON zem_app (create_time DESC);
-- Visibility scopes pick apps by owner (the administrator, the caller).
CREATE INDEX IF NOT EXISTS zem_app_user_id_idx ON zem_app (user_id);
-- Duplicate test at creation: same name, platform and owner.
CREATE INDEX IF NOT EXISTS zem_app_name_platform_user_idx ON zem_app (name, platform, user_id);
CREATE INDEX IF NOT EXISTS zem_app_platform_idx ON zem_app (platform);
-- Category filter: the statement tests exactly this expression with @>.
CREATE INDEX IF NOT EXISTS zem_app_category_ids_gin
  ON zem_app USING gin ((COALESCE(all_app_categories_ids, '[]'::jsonb)) jsonb_path_ops);
-- Name and description filters are substring matches ignoring case.
CREATE INDEX IF NOT EXISTS zem_app_name_trgm ON zem_app USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS zem_app_description_trgm ON zem_app USING gin (description gin_trgm_ops);

-- An app's versions, newest first (details answer, version sync on rename).
CREATE INDEX IF NOT EXISTS zem_app_info_app_id_idx ON zem_app_info (app_id, create_time DESC);
-- Live versions and their apps, read without the table by the screen search.
CREATE INDEX IF NOT EXISTS zem_app_info_live_idx ON zem_app_info (id, app_id) WHERE deleted = 0;

-- A version's sections, and the find-or-insert by name within a version.
CREATE INDEX IF NOT EXISTS zem_app_section_app_info_id_idx ON zem_app_section (app_info_id, name);
-- Live sections and their versions, read without the table by the screen search.
CREATE INDEX IF NOT EXISTS zem_app_section_live_idx ON zem_app_section (id, app_info_id) WHERE deleted = 0;
-- Screen search by action label (`actions @> '["label"]'`).
CREATE INDEX IF NOT EXISTS zem_app_section_actions_gin ON zem_app_section USING gin (actions jsonb_path_ops);

-- A section's live screens: the readers, the shift of later screens on
-- insert, and the screen search's total, which counts live screens per
-- section from this index alone. `orders` is left out of every screen index
-- on purpose: inserting a screen moves the later screens of its section one
-- place down, and as long as no index holds `orders` (or `update_time`) those
-- updates are HOT (no new entries in any index). A section holds a handful of
-- screens, so sorting them by `orders` costs nothing.
CREATE INDEX IF NOT EXISTS zem_screen_live_section_idx ON zem_screen (app_section_id) WHERE deleted = 0;
-- Screen search pages, newest first (ties by id): a page is read off the
-- front of this index.
CREATE INDEX IF NOT EXISTS zem_screen_live_time_idx ON zem_screen (create_time DESC, id DESC) WHERE deleted = 0;
-- Screen search by element and pattern labels (`@> '["label"]'`).
CREATE INDEX IF NOT EXISTS zem_screen_elements_gin ON zem_screen USING gin (screen_elements jsonb_path_ops);
CREATE INDEX IF NOT EXISTS zem_screen_patterns_gin ON zem_screen USING gin (screen_patterns jsonb_path_ops);

CREATE INDEX IF NOT EXISTS zem_app_category_order_idx ON zem_app_category (order_num, id);

-- Newest favourite row per user and app (toggle, revival, "is favourite" test).
CREATE INDEX IF NOT EXISTS zem_user_favorite_app_user_app_idx
  ON zem_user_favorite_app (user_id, app_id, create_time DESC NULLS LAST);

-- Newest favourite row per user and section (toggle, revival).
CREATE INDEX IF NOT EXISTS zem_user_favorite_app_section_user_section_idx
  ON zem_user_favorite_app_section (user_id, app_section_id, create_time DESC NULLS LAST);
-- A user's favourite sections, newest first (paged listing).
CREATE INDEX IF NOT EXISTS zem_user_favorite_app_section_user_time_idx
  ON zem_user_favorite_app_section (user_id, create_time DESC);
