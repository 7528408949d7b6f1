-- pgbench reference for the "upload" scenario: the bearer-token lookup, then the file record (the
-- service also writes the 64 KiB file, which pgbench cannot).
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.
-- Set by bench/run: token, file_name, file_path, file_url, file_type, file_size.

\set id random(1, 9000000000000000000)
\set config_id 7
\set creator 1
SELECT user_id, expires_time FROM system_oauth2_access_token WHERE access_token = :token AND user_id = 1 AND deleted = 0 LIMIT 1;
INSERT INTO infra_file(id,config_id,name,path,url,type,size,create_time,update_time,creator,updater,deleted) VALUES(:id,:config_id,:file_name,:file_path,:file_url,:file_type,:file_size,NOW(),NOW(),:creator,:creator,0);
