-- pgbench reference for the "category-list" scenario: every live category.
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.

SELECT jsonb_build_object('id',id,'parentId',parent_id,'platformType',platform_type,'slug',slug,'displayName',display_name,'definition',definition,'orderNum',order_num,'hidden',hidden,'synonyms',COALESCE(synonyms,'[]'::jsonb),'contentCountsJson',COALESCE(content_counts_json,'{}'::jsonb),'exampleScreensJson',COALESCE(example_screens_json,'[]'::jsonb),'route',route,'createTime',create_time) FROM zem_app_category WHERE deleted=0 ORDER BY order_num,id;
