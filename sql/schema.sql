-- Development schema of the Tarnwick Vorn API database.
--
-- Loads into an empty database, followed by sql/indexes.sql (the indexes the
-- service's statements need; that file also brings an existing shared
-- database up to date), either with
--   psql -v ON_ERROR_STOP=1 -f sql/schema.sql -f sql/indexes.sql
-- or as multi-statement strings through libpq (the tests do that), so both
-- files hold plain SQL only: no psql meta-commands. Only the unique indexes
-- (rules about the data, not speed) are created here.
--
-- The user, OAuth2 and file tables belong to the older administration system
-- that shares the database; the zem_* tables are the catalogue's own. Row ids
-- are made by the service (time-ordered 64-bit ids), never by the database, so
-- no id has a default. Rows are soft-deleted through `deleted` (0 live, 1 gone);
-- relations between tables are by value only: there are no foreign keys and no
-- deletion cascades.

BEGIN;

-- Running this file twice must not half-apply or quietly do nothing.
DO $$
BEGIN
  IF to_regclass('zem_app') IS NOT NULL OR to_regclass('system_users') IS NOT NULL THEN
    RAISE EXCEPTION 'schema already loaded in database %', current_database()
      USING HINT = 'sql/schema.sql creates the tables of an empty database; drop the database to start over';
  END IF;
END
$$;

-- ---------------------------------------------------------------------------
-- Older system: users and OAuth2
-- ---------------------------------------------------------------------------

CREATE TABLE system_users (
  id           bigint       NOT NULL PRIMARY KEY,
  username     varchar(30),
  password     varchar(100),
  nickname     varchar(30),
  remark       varchar(500),
  dept_id      bigint,
  post_ids     varchar(255),
  email        varchar(50),
  mobile       varchar(20),
  sex          smallint,
  avatar       varchar(512),
  status       smallint,
  login_ip     varchar(50),
  login_date   timestamp without time zone,
  tenant_id    bigint,
  creator      varchar(64),
  create_time  timestamp without time zone,
  updater      varchar(64),
  update_time  timestamp without time zone,
  deleted      smallint     NOT NULL DEFAULT 0
);

CREATE TABLE system_oauth2_client (
  id                              bigint        NOT NULL PRIMARY KEY,
  client_id                       varchar(255)  NOT NULL,
  secret                          varchar(255),
  name                            varchar(255),
  logo                            varchar(255),
  description                     varchar(255),
  status                          integer       NOT NULL,
  access_token_validity_seconds   integer       NOT NULL,
  refresh_token_validity_seconds  integer       NOT NULL,
  redirect_uris                   varchar(255),
  authorized_grant_types          varchar(255),
  scopes                          varchar(255),
  auto_approve_scopes             varchar(255),
  authorities                     varchar(255),
  resource_ids                    varchar(255),
  additional_information          varchar(4096),
  creator                         varchar(64),
  create_time                     timestamp without time zone,
  updater                         varchar(64),
  update_time                     timestamp without time zone,
  deleted                         smallint      NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX system_oauth2_client_client_id_uk ON system_oauth2_client (client_id);

-- Token rows are deleted physically (logout, expiry, rotation, start-up
-- revocation); `creator`/`updater` may be NULL in rows of the older system.
CREATE TABLE system_oauth2_refresh_token (
  id             bigint        NOT NULL PRIMARY KEY,
  refresh_token  varchar(255)  NOT NULL,
  user_id        bigint        NOT NULL,
  user_type      integer       NOT NULL,
  client_id      varchar(255)  NOT NULL,
  scopes         varchar(255)  NOT NULL,
  expires_time   timestamp without time zone NOT NULL,
  create_time    timestamp without time zone NOT NULL,
  update_time    timestamp without time zone NOT NULL,
  creator        varchar(64),
  updater        varchar(64),
  tenant_id      bigint,
  deleted        smallint      NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX system_oauth2_refresh_token_refresh_token_uk
  ON system_oauth2_refresh_token (refresh_token);

CREATE TABLE system_oauth2_access_token (
  id             bigint        NOT NULL PRIMARY KEY,
  access_token   varchar(255)  NOT NULL,
  refresh_token  varchar(255),
  user_id        bigint        NOT NULL,
  user_type      integer       NOT NULL,
  client_id      varchar(255)  NOT NULL,
  scopes         varchar(255)  NOT NULL,
  expires_time   timestamp without time zone NOT NULL,
  create_time    timestamp without time zone NOT NULL,
  update_time    timestamp without time zone NOT NULL,
  creator        varchar(64),
  updater        varchar(64),
  tenant_id      bigint,
  deleted        smallint      NOT NULL DEFAULT 0
);
-- Every authenticated request looks its bearer token up here.
CREATE UNIQUE INDEX system_oauth2_access_token_access_token_uk
  ON system_oauth2_access_token (access_token);

-- ---------------------------------------------------------------------------
-- Older system: uploaded files
-- ---------------------------------------------------------------------------

CREATE TABLE infra_file (
  id           bigint         NOT NULL PRIMARY KEY,
  config_id    bigint         NOT NULL,
  name         varchar(256)   NOT NULL,
  path         varchar(512)   NOT NULL,
  url          varchar(1024)  NOT NULL,
  type         varchar(128)   NOT NULL,
  size         integer        NOT NULL,
  create_time  timestamp without time zone NOT NULL,
  update_time  timestamp without time zone NOT NULL,
  creator      varchar(64)    NOT NULL,
  updater      varchar(64)    NOT NULL,
  tenant_id    bigint,
  deleted      smallint       NOT NULL DEFAULT 0
);

-- ---------------------------------------------------------------------------
-- Catalogue
-- ---------------------------------------------------------------------------

-- Free text (names, descriptions, URLs) is `text`: clients send it unchanged
-- and the service sets no length limit of its own.
CREATE TABLE zem_app (
  id                      bigint       NOT NULL PRIMARY KEY,
  name                    text         NOT NULL,
  description             text,
  status                  smallint     NOT NULL,
  external_app_id         varchar(64)  NOT NULL,
  app_category            text,
  app_logo_url            text,
  app_tagline             text,
  app_category_id         bigint,
  company_hq_region       text,
  company_stage           text,
  platform                text,
  preview_screens         jsonb,
  all_app_categories      jsonb,
  preview_video_url       text,
  all_app_categories_ids  jsonb,
  user_id                 bigint       NOT NULL,
  process                 jsonb,
  create_time             timestamp without time zone NOT NULL,
  update_time             timestamp without time zone NOT NULL,
  creator                 varchar(64)  NOT NULL,
  updater                 varchar(64)  NOT NULL,
  deleted                 smallint     NOT NULL DEFAULT 0
);

CREATE TABLE zem_app_info (
  id                   bigint       NOT NULL PRIMARY KEY,
  url                  text,
  app_name             text         NOT NULL,
  platform             text         NOT NULL,
  external_app_id      varchar(64)  NOT NULL,
  external_version_id  varchar(64)  NOT NULL,
  app_id               bigint       NOT NULL,
  version_id           varchar(64),
  app_logo_url         text,
  app_tagline          text,
  company_hq_region    text,
  company_stage        text,
  preview_screens      jsonb,
  all_app_categories   jsonb,
  preview_video_url    text,
  create_time          timestamp without time zone NOT NULL,
  update_time          timestamp without time zone NOT NULL,
  creator              varchar(64)  NOT NULL,
  updater              varchar(64)  NOT NULL,
  deleted              smallint     NOT NULL DEFAULT 0
);

CREATE TABLE zem_app_section (
  id                     bigint       NOT NULL PRIMARY KEY,
  name                   text         NOT NULL,
  actions                jsonb,
  orders                 integer      NOT NULL,
  video_url              text,
  parent_app_section_id  varchar(64),
  app_info_id            bigint       NOT NULL,
  parent_id              bigint,
  app_section_id         varchar(64),
  create_time            timestamp without time zone NOT NULL,
  update_time            timestamp without time zone NOT NULL,
  creator                varchar(64)  NOT NULL,
  updater                varchar(64)  NOT NULL,
  deleted                smallint     NOT NULL DEFAULT 0
);

CREATE TABLE zem_screen (
  id               bigint       NOT NULL PRIMARY KEY,
  app_section_id   bigint       NOT NULL,
  orders           integer      NOT NULL,
  page_url         text,
  screen_id        varchar(64)  NOT NULL,
  screen_url       text,
  page_type        text,
  screen_elements  jsonb,
  screen_patterns  jsonb,
  video_timestamp  varchar(64),
  -- Geometry written by the capture tooling, returned as numbers.
  hotspot_x        numeric,
  hotspot_y        numeric,
  hotspot_width    numeric,
  hotspot_height   numeric,
  hotspot_type     varchar(32),
  metadata_width   integer,
  metadata_height  integer,
  create_time      timestamp without time zone NOT NULL,
  update_time      timestamp without time zone NOT NULL,
  creator          varchar(64)  NOT NULL,
  updater          varchar(64)  NOT NULL,
  deleted          smallint     NOT NULL DEFAULT 0
);

CREATE TABLE zem_app_category (
  id                    bigint        NOT NULL PRIMARY KEY,
  parent_id             bigint,
  platform_type         varchar(32),
  slug                  varchar(128),
  display_name          varchar(255),
  definition            text,
  order_num             integer,
  hidden                smallint,
  synonyms              jsonb,
  content_counts_json   jsonb,
  example_screens_json  jsonb,
  route                 varchar(255),
  create_time           timestamp without time zone,
  deleted               smallint      NOT NULL DEFAULT 0
);

CREATE TABLE zem_user_favorite_app (
  id           bigint       NOT NULL PRIMARY KEY,
  user_id      bigint       NOT NULL,
  app_id       bigint       NOT NULL,
  type         integer      NOT NULL,
  create_time  timestamp without time zone,
  update_time  timestamp without time zone NOT NULL,
  creator      varchar(64)  NOT NULL,
  updater      varchar(64)  NOT NULL,
  deleted      smallint     NOT NULL DEFAULT 0
);

CREATE TABLE zem_user_favorite_app_section (
  id              bigint       NOT NULL PRIMARY KEY,
  user_id         bigint       NOT NULL,
  app_section_id  bigint       NOT NULL,
  create_time     timestamp without time zone,
  update_time     timestamp without time zone NOT NULL,
  creator         varchar(64)  NOT NULL,
  updater         varchar(64)  NOT NULL,
  deleted         smallint     NOT NULL DEFAULT 0
);

COMMIT;
