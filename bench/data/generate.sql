-- Benchmark data set: a catalogue shaped like a real one, made with
-- generate_series so that even large scales load quickly.
--
--   psql -v scale=1 -f bench/data/generate.sql     (after schema + seed rows)
--
-- scale = multiplier of the default catalogue (default 1): 2000 × scale apps;
-- or -v apps=N for exactly N apps (small data sets for tests).
-- Every app has 2 versions, 6 sections per version (two levels deep), 5
-- screens per section with element and pattern label arrays; scale 1 makes
-- 120 000 screens, scale 10 1.2 million. Plus 301 categories whose display
-- names are the labels, and a few hundred favourite apps and sections of the
-- administrator.
--
-- Identifiers are small and contiguous per table, far below the service's
-- time-ordered identifiers, so rows the service inserts never collide:
--   categories   1 .. 301
--   apps         1 000 001 .. 1 000 000 + apps
--   versions    10 000 001 .. (2 per app)
--   sections   100 000 001 .. 100 000 000 + 12·apps
--   screens  1 000 000 001 .. (5 per section)
-- The harness reads the ranges back from the tables rather than assuming them.
--
-- Random choices are seeded, so one scale always gives the same data set
-- (except the random UUIDs of external_app_id, external_version_id and
-- screen_id).

\if :{?apps}
\else
  \if :{?scale}
  \else
    \set scale 1
  \endif
  SELECT 2000 * (:'scale')::int AS apps \gset
\endif

SET client_min_messages = warning;
SET client_encoding = 'UTF8';
SELECT setseed(0.4242);

SET maintenance_work_mem = '256MB';

BEGIN;

-- The secondary indexes of the tables filled here are dropped first and
-- built again at the end: one sorted build is far faster than maintaining
-- them (the GIN ones above all) row by row. Primary keys stay.
CREATE TEMP TABLE loaded_indexes AS
SELECT i.indexrelid::regclass::text AS name, pg_get_indexdef(i.indexrelid) AS definition
FROM pg_index i
WHERE i.indrelid IN ('zem_app_category'::regclass, 'zem_app'::regclass, 'zem_app_info'::regclass,
                     'zem_app_section'::regclass, 'zem_screen'::regclass,
                     'zem_user_favorite_app'::regclass, 'zem_user_favorite_app_section'::regclass)
  AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid);
SELECT format('DROP INDEX %s', name) FROM loaded_indexes \gexec

-- Words the names and labels are made of.
CREATE TEMP TABLE words AS SELECT
  ARRAY['Bright','Lumen','Quiet','Rapid','Solar','Velvet','Amber','Nimbus','Cobalt','Harbor',
        'Maple','Orbit','Pixel','Rustic','Summit','Tidal','Urban','Vivid','Willow','Zephyr',
        'Crisp','Delta','Ember','Fable','Glide','Hollow','Indigo','Jolly','Kinetic','Lucid',
        'Mellow','Nova','Opal','Prism','Quartz','Ripple','Sable','Topaz','Umber','Vertex',
        'Wander','Yonder','Arc','Bloom','Cedar','Dune','Echo','Flint','Grove','Haven'] AS adjectives,
  ARRAY['Notes','Bank','Fit','Maps','Chat','Pay','Shop','Travel','Music','Photo',
        'Health','Books','Mail','Tasks','Weather','News','Learn','Food','Ride','Home'] AS nouns,
  ARRAY['Button','Card','Tab Bar','Modal','List','Search Bar','Avatar','Badge','Carousel','Chart',
        'Checkbox','Chip','Date Picker','Dialog','Divider','Dropdown','Empty State','Form','Grid','Header',
        'Icon','Image','Input','Map','Menu','Navigation Bar','Pagination','Progress','Radio','Rating',
        'Slider','Snackbar','Stepper','Switch','Table','Text Field','Toast','Toggle','Tooltip','Video'] AS elements,
  ARRAY['Onboarding','Sign Up','Login','Checkout','Search','Filter','Settings','Profile','Feed','Detail',
        'Cart','Payment','Notifications','Chat','Upload','Share','Invite','Subscription','Paywall','Error',
        'Loading','Tutorial','Verification','Booking','Dashboard','Calendar','Map View','Permissions','Rating Prompt','Walkthrough'] AS patterns,
  ARRAY['Primary','Secondary','Compact','Expanded','Dark','Light','Inline','Floating','Nested','Grouped'] AS variants;

-- 301 categories: 150 element labels and 150 pattern labels ("Primary Button",
-- "Compact Checkout", …), in a two-level tree per platform type, and one
-- more pattern label, "Featured Layout", that is on exactly one screen in nine.
INSERT INTO zem_app_category
  (id, parent_id, platform_type, slug, display_name, definition, order_num, hidden,
   synonyms, content_counts_json, example_screens_json, route, create_time, deleted)
SELECT c.id,
       CASE WHEN c.id % 10 = 1 THEN NULL ELSE c.id - (c.id - 1) % 10 END,
       CASE WHEN c.id % 2 = 0 THEN 'ios' ELSE 'web' END,
       lower(replace(c.label, ' ', '-')),
       c.label,
       'Screens showing ' || lower(c.label) || ' in context.',
       (c.id * 7) % 50,
       CASE WHEN c.id % 37 = 0 THEN 1 ELSE 0 END,
       CASE WHEN c.id % 3 = 0 THEN NULL ELSE jsonb_build_array(lower(c.label), c.label || 's') END,
       CASE WHEN c.id % 5 = 0 THEN NULL
            ELSE jsonb_build_object('screens', (c.id * 131) % 5000, 'apps', (c.id * 17) % 400) END,
       jsonb_build_array('https://cdn.bench.test/examples/' || c.id || '-1.png',
                         'https://cdn.bench.test/examples/' || c.id || '-2.png'),
       '/categories/' || lower(replace(c.label, ' ', '-')),
       TIMESTAMP '2023-01-01 00:00:00' + c.id * INTERVAL '1 hour',
       CASE WHEN c.id % 97 = 0 THEN 1 ELSE 0 END
FROM (
  SELECT n AS id,
         CASE WHEN n = 301 THEN 'Featured Layout'
              WHEN n <= 150
              THEN w.variants[1 + (n - 1) / 40 % 10] || ' ' || w.elements[1 + (n - 1) % 40]
              ELSE w.variants[1 + (n - 151) / 30 % 10] || ' ' || w.patterns[1 + (n - 151) % 30]
         END AS label
  FROM generate_series(1, 301) AS n, words w
) c;

-- Apps: each name exists on both platforms ("Lumen Notes" on ios and on web).
INSERT INTO zem_app
  (id, name, description, status, external_app_id, app_category, app_logo_url, app_tagline,
   app_category_id, company_hq_region, company_stage, platform, preview_screens,
   all_app_categories, preview_video_url, all_app_categories_ids, user_id, process,
   create_time, update_time, creator, updater, deleted)
SELECT 1000000 + a.n,
       a.name,
       'A ' || lower(w.nouns[1 + a.k % 20]) || ' app for people who like things ' || lower(a.adjective) || '.',
       CASE WHEN random() < 0.9 THEN 1 ELSE 0 END,
       gen_random_uuid()::text,
       cat1.display_name,
       'https://cdn.bench.test/logos/' || a.n || '.png',
       'The ' || lower(a.adjective) || ' way to ' || lower(w.nouns[1 + a.k % 20]),
       cat1.id,
       (ARRAY['North America','Europe','Asia','South America','Oceania'])[1 + a.k % 5],
       (ARRAY['Seed','Series A','Series B','Growth','Public'])[1 + a.k % 5],
       a.platform,
       jsonb_build_array('https://cdn.bench.test/previews/' || a.n || '-1.png',
                         'https://cdn.bench.test/previews/' || a.n || '-2.png',
                         'https://cdn.bench.test/previews/' || a.n || '-3.png'),
       jsonb_build_array(cat1.display_name, cat2.display_name),
       CASE WHEN a.n % 4 = 0 THEN NULL ELSE 'https://cdn.bench.test/videos/' || a.n || '.mp4' END,
       jsonb_build_array(cat1.id, cat2.id),
       1,
       jsonb_build_object('stage', 'captured', 'steps', a.n % 7),
       a.created, a.created, '1', '1', CASE WHEN a.n % 50 = 0 THEN 1 ELSE 0 END
FROM (
  SELECT n,
         (n - 1) / 2 AS k,
         CASE WHEN n % 2 = 1 THEN 'ios' ELSE 'web' END AS platform,
         w.adjectives[1 + ((n - 1) / 2) % 50] AS adjective,
         w.adjectives[1 + ((n - 1) / 2) % 50] || ' ' || w.nouns[1 + ((n - 1) / 2 / 50) % 20]
           || CASE WHEN (n - 1) / 2 >= 1000 THEN ' ' || ((n - 1) / 2 / 1000 + 1)::text ELSE '' END AS name,
         TIMESTAMP '2023-06-01 00:00:00' + (n * INTERVAL '7 minutes') + random() * INTERVAL '5 minutes' AS created
  FROM generate_series(1, :apps) AS n, words w
) a
CROSS JOIN words w
JOIN zem_app_category cat1 ON cat1.id = 151 + (a.n * 13) % 150
JOIN zem_app_category cat2 ON cat2.id = 151 + (a.n * 29 + 7) % 150;

-- Two versions per app, the newer one a few months later.
INSERT INTO zem_app_info
  (id, url, app_name, platform, external_app_id, external_version_id, app_id, version_id,
   app_logo_url, app_tagline, company_hq_region, company_stage, preview_screens,
   all_app_categories, preview_video_url, create_time, update_time, creator, updater, deleted)
SELECT 10000000 + (a.id - 1000000 - 1) * 2 + v,
       'https://apps.bench.test/' || a.id || '/v' || v,
       a.name, a.platform, a.external_app_id, gen_random_uuid()::text, a.id, v || '.0.' || (a.id % 10),
       CASE WHEN v = 1 THEN '' ELSE 'https://cdn.bench.test/logos/' || a.id || '-v2.png' END,
       a.app_tagline, a.company_hq_region, a.company_stage, a.preview_screens,
       a.all_app_categories, a.preview_video_url,
       a.create_time + (v - 1) * INTERVAL '90 days', a.create_time + (v - 1) * INTERVAL '90 days',
       '', '', 0
FROM zem_app a, generate_series(1, 2) AS v;

-- Six sections per version: two top-level flows with two sub-flows each.
-- Labels in `actions` are pattern labels.
INSERT INTO zem_app_section
  (id, name, actions, orders, video_url, parent_app_section_id, app_info_id, parent_id,
   app_section_id, create_time, update_time, creator, updater, deleted)
SELECT 100000000 + (ai.id - 10000001) * 6 + s,
       (ARRAY['Onboarding','Sign up','Home','Search','Settings','Checkout'])[s],
       jsonb_build_array(p1.display_name, p2.display_name),
       s * 10,
       'https://cdn.bench.test/flows/' || ai.id || '-' || s || '.mp4',
       CASE WHEN s IN (1, 4) THEN NULL ELSE 'sec-' || ai.id || '-' || (CASE WHEN s < 4 THEN 1 ELSE 4 END) END,
       ai.id,
       CASE WHEN s IN (1, 4) THEN NULL
            ELSE 100000000 + (ai.id - 10000001) * 6 + CASE WHEN s < 4 THEN 1 ELSE 4 END END,
       'sec-' || ai.id || '-' || s,
       ai.create_time + s * INTERVAL '1 minute', ai.create_time + s * INTERVAL '1 minute', '1', '1', 0
FROM zem_app_info ai
CROSS JOIN generate_series(1, 6) AS s
JOIN zem_app_category p1 ON p1.id = 151 + ((ai.id * 7 + s * 3) % 150)
JOIN zem_app_category p2 ON p2.id = 151 + ((ai.id * 11 + s * 5) % 150);

-- The labels by category id (labels[id]), so that each screen picks its
-- labels without a join.
SELECT array_agg(display_name ORDER BY id)::text AS labels FROM zem_app_category WHERE id BETWEEN 1 AND 300 \gset

-- Five screens per section. Label popularity is skewed (a few labels are on
-- many screens, most on few), as in a real library: 3 element labels and 2
-- pattern labels per screen, drawn with a squared uniform variable; every
-- ninth screen also carries "Featured Layout" (a search that matches a large
-- share of the catalogue).
INSERT INTO zem_screen
  (id, app_section_id, orders, page_url, screen_id, screen_url, page_type, screen_elements,
   screen_patterns, video_timestamp, hotspot_x, hotspot_y, hotspot_width, hotspot_height,
   hotspot_type, metadata_width, metadata_height, create_time, update_time, creator, updater, deleted)
SELECT 1000000000 + (sec.id - 100000001) * 5 + k,
       sec.id,
       k - 1,
       'https://apps.bench.test/page/' || sec.id || '/' || k,
       gen_random_uuid()::text,
       'https://cdn.bench.test/screens/' || sec.id || '-' || k || '.png',
       (ARRAY['screen','modal','sheet','alert'])[1 + (k + sec.id::int) % 4],
       (SELECT jsonb_agg(DISTINCT (:'labels'::text[])[pick])
          FROM unnest(ARRAY[1 + floor(150 * random() ^ 2)::int + 0 * k,
                            1 + floor(150 * random() ^ 2)::int,
                            1 + floor(150 * random() ^ 2)::int]) AS pick),
       (SELECT jsonb_agg(DISTINCT (:'labels'::text[])[pick])
          FROM unnest(ARRAY[151 + floor(150 * random() ^ 2)::int + 0 * k,
                            151 + floor(150 * random() ^ 2)::int]) AS pick)
         || CASE WHEN ((sec.id - 100000001) * 5 + k - 1) % 9 = 0 THEN '["Featured Layout"]'::jsonb
                 ELSE '[]'::jsonb END,
       (k * 4)::text || '.5',
       round((random() * 300)::numeric, 1), round((random() * 600)::numeric, 1),
       round((40 + random() * 200)::numeric, 1), round((40 + random() * 80)::numeric, 1),
       (ARRAY['tap','swipe','scroll'])[1 + k % 3],
       CASE WHEN sec.id % 2 = 0 THEN 1170 ELSE 1440 END,
       CASE WHEN sec.id % 2 = 0 THEN 2532 ELSE 900 END,
       sec.create_time + k * INTERVAL '1 second' + random() * INTERVAL '30 days',
       sec.create_time + k * INTERVAL '1 second', '1', '1',
       CASE WHEN random() < 0.01 THEN 1 ELSE 0 END
FROM zem_app_section sec, generate_series(1, 5) AS k;

-- Favourites of the administrator: a few hundred apps and sections.
INSERT INTO zem_user_favorite_app
  (id, user_id, app_id, type, create_time, update_time, creator, updater, deleted)
SELECT 5000000 + n, 1, 1000000 + 1 + (n * 7919) % :apps, 1,
       TIMESTAMP '2024-01-01 00:00:00' + n * INTERVAL '1 hour',
       TIMESTAMP '2024-01-01 00:00:00' + n * INTERVAL '1 hour', '1', '1',
       CASE WHEN n % 10 = 0 THEN 1 ELSE 0 END
FROM generate_series(1, LEAST(300, :apps)) AS n;

INSERT INTO zem_user_favorite_app_section
  (id, user_id, app_section_id, create_time, update_time, creator, updater, deleted)
SELECT 6000000 + n, 1, 100000001 + (n * 7919) % (:apps * 12),
       TIMESTAMP '2024-01-01 00:00:00' + n * INTERVAL '1 hour',
       TIMESTAMP '2024-01-01 00:00:00' + n * INTERVAL '1 hour', '1', '1',
       CASE WHEN n % 10 = 0 THEN 1 ELSE 0 END
FROM generate_series(1, LEAST(200, :apps * 12)) AS n;

SELECT definition FROM loaded_indexes \gexec

COMMIT;

VACUUM ANALYZE;
