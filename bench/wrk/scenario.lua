-- wrk script for every scenario of bench/run, configured through the
-- environment so that one script serves them all:
--
--   BENCH_METHOD        GET (default), POST, PUT, DELETE
--   BENCH_TOKEN         access token sent as "Authorization: Bearer …"
--   BENCH_CONTENT_TYPE  Content-Type of the body
--   BENCH_BODY_FILE     file holding the request body, sent as is
--   BENCH_BODY_SECTIONS "LO HI": the body is a template in which "{section}"
--                       is replaced, request by request, by a random number
--                       from LO to HI (a section to insert a screen into)
--   BENCH_EXPECT        "envelope" (default): success is status 200 with a
--                       body starting {"code":0, ; "ok": status 200, body "ok"
--
-- Every other answer counts as a non-success. done() prints one line:
--   WRK_RESULT requests=… duration_us=… p50_us=… p99_us=… non_success=…
-- (non_success includes socket errors and timeouts, which never got an answer).

local method = os.getenv("BENCH_METHOD") or "GET"
local token = os.getenv("BENCH_TOKEN")
local content_type = os.getenv("BENCH_CONTENT_TYPE")
local body_file = os.getenv("BENCH_BODY_FILE")
local body_sections = os.getenv("BENCH_BODY_SECTIONS")
local expect = os.getenv("BENCH_EXPECT") or "envelope"

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

wrk.method = method
if token and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end
if content_type and content_type ~= "" then wrk.headers["Content-Type"] = content_type end
local body = nil
if body_file and body_file ~= "" then body = read_file(body_file) end

-- A varying body needs a request() of its own; a fixed one lets wrk reuse
-- one prepared request, so request() is only defined when needed.
if body_sections and body_sections ~= "" then
  local lo, hi = body_sections:match("^(%d+)%s+(%d+)$")
  lo, hi = tonumber(lo), tonumber(hi)
  function request()
    local section = math.random(lo, hi)
    local text = body:gsub("{section}", tostring(section))
    return wrk.format(nil, nil, nil, text)
  end
else
  wrk.body = body
end

-- setup() runs in the main state once per thread; done() reads each thread's
-- counter back through these handles.
local threads = {}
local thread_count = 0
function setup(thread)
  thread_count = thread_count + 1
  thread:set("thread_number", thread_count)
  table.insert(threads, thread)
end

function init(args)
  non_success = 0
  math.randomseed(os.time() * 1000 + (thread_number or 0))
end

local success_prefix = '{"code":0,'
function response(status, headers, answer)
  if status ~= 200 then
    non_success = non_success + 1
  elseif expect == "ok" then
    if answer ~= "ok" then non_success = non_success + 1 end
  elseif answer:sub(1, #success_prefix) ~= success_prefix then
    non_success = non_success + 1
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, thread in ipairs(threads) do bad = bad + (thread:get("non_success") or 0) end
  local errors = summary.errors
  local unanswered = errors.connect + errors.read + errors.write + errors.timeout
  io.write(string.format(
    "WRK_RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d non_success=%d unanswered=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    bad + unanswered, unanswered))
end
