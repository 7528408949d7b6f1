-- pgbench reference for the "app-page-name" scenario: an anonymous page of apps whose name
-- contains a text.
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.
--
-- pgbench binds every variable as a non-NULL text value, and these statements
-- get NULL for each absent query key. So the statements are prepared on the
-- server with PREPARE (text byte for byte, parameters typed as the service
-- binds them), once per connection, and run with EXECUTE: NULL literals for
-- the absent keys, current_setting() for the text values (set once per
-- connection), constants for the numbers. The plan cache treats them exactly
-- like protocol-level prepared statements (custom vs generic plans included).
-- Set by bench/run: name.

\if :prepared = 0
SELECT set_config('bench.name', :name, false);
PREPARE app_page_count(text,text,text,text,bigint,integer,bigint) AS SELECT COUNT(*) FROM zem_app a WHERE a.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR a.description ILIKE '%'||$3||'%')
        AND ($4::text IS NULL OR a.app_category=$4)
        AND ($5::bigint IS NULL OR COALESCE(a.all_app_categories_ids,'[]'::jsonb) @> jsonb_build_array($5::bigint))
        AND (($6=0 AND a.status=1 AND a.user_id=1)
          OR ($6=1 AND a.user_id IN (1,$7))
          OR ($6=2 AND a.user_id=$7)
          OR ($6=3 AND a.user_id IN (1,$7) AND EXISTS (SELECT 1 FROM zem_user_favorite_app f WHERE f.app_id=a.id AND f.user_id=$7 AND f.deleted=0)));
PREPARE app_page_list(text,text,text,text,bigint,integer,bigint,bigint,bigint) AS SELECT json_build_object('allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'appCategory',a.app_category,'appCategoryId',a.app_category_id,'appLogoUrl',a.app_logo_url,'appName',a.name,'appTagline',a.app_tagline,'companyHqRegion',a.company_hq_region,'companyStage',a.company_stage,'createTime',a.create_time,'description',a.description,'externalAppId',a.external_app_id,'id',a.id,'name',a.name,'platform',a.platform,'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,'status',a.status) FROM zem_app a WHERE a.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR a.description ILIKE '%'||$3||'%')
        AND ($4::text IS NULL OR a.app_category=$4)
        AND ($5::bigint IS NULL OR COALESCE(a.all_app_categories_ids,'[]'::jsonb) @> jsonb_build_array($5::bigint))
        AND (($6=0 AND a.status=1 AND a.user_id=1)
          OR ($6=1 AND a.user_id IN (1,$7))
          OR ($6=2 AND a.user_id=$7)
          OR ($6=3 AND a.user_id IN (1,$7) AND EXISTS (SELECT 1 FROM zem_user_favorite_app f WHERE f.app_id=a.id AND f.user_id=$7 AND f.deleted=0))) ORDER BY a.id ASC LIMIT $8 OFFSET $9;
\set prepared 1
\endif
EXECUTE app_page_count(NULL,current_setting('bench.name'),NULL,NULL,NULL,0,-1);
EXECUTE app_page_list(NULL,current_setting('bench.name'),NULL,NULL,NULL,0,-1,20,0);
