-- pgbench reference for the "category-list" scenario: every live category.
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.

SELECT json_build_object('contentCountsJson',COALESCE(content_counts_json,'{}'::jsonb),'createTime',create_time,'definition',definition,'displayName',display_name,'exampleScreensJson',COALESCE(example_screens_json,'[]'::jsonb),'hidden',hidden,'id',id,'orderNum',order_num,'parentId',parent_id,'platformType',platform_type,'route',route,'slug',slug,'synonyms',COALESCE(synonyms,'[]'::jsonb)) FROM zem_app_category WHERE deleted=0 ORDER BY order_num,id;
