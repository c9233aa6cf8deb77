-- Replays prepared POST bodies round robin, one per line of FILE:
--   wrk -s wrk-post.lua URL -- PATH FILE
local reqs = {}
local next = 0

function init(args)
  for line in io.lines(args[2]) do
    reqs[#reqs + 1] = wrk.format("POST", args[1], {["Content-Type"] = "application/json"}, line)
  end
end

function request()
  next = next % #reqs + 1
  return reqs[next]
end
