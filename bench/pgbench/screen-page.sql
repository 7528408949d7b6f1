-- pgbench reference for the "screen-page" scenario: the category label, then the count and the
-- page of screens carrying that label.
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
-- Set by bench/run: category (its id), label (its display name).

\set category_id :category
SELECT display_name FROM zem_app_category WHERE id=:category_id AND deleted=0;
\if :prepared = 0
SELECT set_config('bench.label', :label, false);
PREPARE screen_page_count(text,text,text,integer) AS SELECT COALESCE(SUM(per.n),0)::bigint FROM (SELECT sc.app_section_id, COUNT(*) AS n FROM zem_screen sc
        WHERE sc.deleted=0
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> (SELECT jsonb_build_array($3::text))) OR (jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> (SELECT jsonb_build_array($3::text))))) OR
             ($4=1 AND jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> (SELECT jsonb_build_array($3::text))) OR
             ($4=2 AND jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> (SELECT jsonb_build_array($3::text))) OR
             $4=3)
        GROUP BY sc.app_section_id) per
        JOIN zem_app_section sec ON sec.id=per.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0
        WHERE ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR $4 IS DISTINCT FROM 3 OR (jsonb_typeof(sec.actions)='array' AND sec.actions @> (SELECT jsonb_build_array($3::text))));
PREPARE screen_page_list(text,text,text,integer,bigint,bigint) AS SELECT json_build_object('appRespVO',json_build_object('allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'appCategory',a.app_category,'appCategoryId',a.app_category_id,'appLogoUrl',a.app_logo_url,'appName',a.name,'appTagline',a.app_tagline,'companyHqRegion',a.company_hq_region,'companyStage',a.company_stage,'createTime',a.create_time,'description',a.description,'externalAppId',a.external_app_id,'id',a.id,'name',a.name,'platform',a.platform,'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,'status',a.status),'screenRespVO',json_build_object('appSectionId',sc.app_section_id,'createTime',sc.create_time,'hotspotHeight',sc.hotspot_height,'hotspotType',sc.hotspot_type,'hotspotWidth',sc.hotspot_width,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,'id',sc.id,'metadataHeight',sc.metadata_height,'metadataWidth',sc.metadata_width,'orders',sc.orders,'pageType',sc.page_type,'pageUrl',sc.page_url,'screenElements',sc.screen_elements,'screenId',sc.screen_id,'screenPatterns',sc.screen_patterns,'screenUrl',sc.screen_url,'videoTimestamp',sc.video_timestamp)) FROM (SELECT sc.id AS screen_id, a.id AS app_id, sc.create_time AS sort_time FROM zem_screen sc
        JOIN zem_app_section sec ON sec.id=sc.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0 WHERE sc.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR (jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)))) OR
             ($4=1 AND jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR
             ($4=2 AND jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)) OR
             ($4=3 AND jsonb_typeof(sec.actions)='array' AND sec.actions @> jsonb_build_array($3::text))) ORDER BY sc.create_time DESC, sc.id DESC LIMIT $5 OFFSET $6) hit
        JOIN zem_screen sc ON sc.id=hit.screen_id
        JOIN zem_app a ON a.id=hit.app_id
        ORDER BY hit.sort_time DESC, hit.screen_id DESC;
\set prepared 1
\endif
EXECUTE screen_page_count(NULL,NULL,current_setting('bench.label'),NULL);
EXECUTE screen_page_list(NULL,NULL,current_setting('bench.label'),NULL,20,0);
