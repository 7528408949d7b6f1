-- pgbench reference for the "screen-create" scenario: the bearer-token lookup, the section check,
-- then the shift of later screens and the insert in one transaction.
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.
-- Set by bench/run: token, section_lo, section_hi (the sections to insert
-- into, picked at random like the wrk script does), page_url, screen_url,
-- page_type, elements, patterns, video_timestamp (the request body's fields).

\set section random(:section_lo, :section_hi)
\set position 3
\set id random(1, 9000000000000000000)
\set screen_uuid random(1, 9000000000000000000)
\set creator 1
SELECT user_id, expires_time FROM system_oauth2_access_token WHERE access_token = :token AND user_id = 1 AND deleted = 0 LIMIT 1;
SELECT EXISTS(SELECT 1 FROM zem_app_section WHERE id=:section AND deleted=0);
BEGIN;
UPDATE zem_screen SET orders=orders+1,update_time=NOW() WHERE app_section_id=:section AND orders >= :position AND deleted=0;
INSERT INTO zem_screen(id,app_section_id,orders,page_url,screen_id,screen_url,page_type,screen_elements,screen_patterns,video_timestamp,create_time,update_time,creator,updater,deleted) VALUES(:id,:section,:position,:page_url,:screen_uuid,:screen_url,:page_type,:elements,:patterns,:video_timestamp,NOW(),NOW(),:creator,:creator,0);
COMMIT;
