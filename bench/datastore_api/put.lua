-- Durable single-pair PUTs of one key per connection.
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end
function init(args)
  wrk.method = "PUT"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"w' .. id .. '":"hello-wrk!"}'
end
