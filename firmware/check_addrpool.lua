-- SPDX-License-Identifier: Apache-2.0
-- Stand-in for the firmware's address-pool check.
-- usage: luajit check_addrpool.lua A.B.C.D/N
-- Exits 0 when the candidate network overlaps no IPv4 address or route of
-- this host, 1 when it does, 2 on bad input.

local function parse_cidr(text)
  local a, b, c, d, len = text:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)/?(%d*)$")
  if not a then return nil end
  local octets = { tonumber(a), tonumber(b), tonumber(c), tonumber(d) }
  for _, o in ipairs(octets) do
    if o > 255 then return nil end
  end
  len = (len == "" and 32) or tonumber(len)
  if len > 32 then return nil end
  local addr = ((octets[1] * 256 + octets[2]) * 256 + octets[3]) * 256 + octets[4]
  local size = 2 ^ (32 - len)
  local first = addr - addr % size
  return first, first + size - 1
end

local function overlaps(lo1, hi1, lo2, hi2)
  return lo1 <= hi2 and lo2 <= hi1
end

local candidate = arg[1]
local lo, hi
if candidate then lo, hi = parse_cidr(candidate) end
if not lo then
  io.stderr:write("usage: check_addrpool.lua A.B.C.D/N\n")
  os.exit(2)
end

local function taken_by(command, pattern)
  local pipe = io.popen(command .. " 2>/dev/null")
  if not pipe then return false end
  for line in pipe:lines() do
    local net = line:match(pattern)
    if net and net ~= "default" then
      local nlo, nhi = parse_cidr(net)
      -- The whole-space default route and host addresses of loopback say
      -- nothing about a private /24 being in use.
      if nlo and not (nlo == 0 and nhi == 4294967295) and overlaps(lo, hi, nlo, nhi) then
        pipe:close()
        return true
      end
    end
  end
  pipe:close()
  return false
end

if taken_by("ip -4 -o addr show", "inet%s+([%d%./]+)") or
   taken_by("ip -4 route show table all", "^%S*%s*([%d%./]+)") then
  os.exit(1)
end
os.exit(0)
