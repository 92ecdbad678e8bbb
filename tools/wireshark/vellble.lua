-- Wireshark dissector for the frames roadside units broadcast as BLE service
-- data (AD type 0x16) under the 16-bit service identifiers FF01 to FF08.
--
-- Each payload is one frame: its order byte (BTOrderHeader), then its body.
-- Orders 1 to 10 make up one signed message:
--   1 the sending unit (BTInfo), 2-3 the signature, 4 the road segment speeds
--   (BTRoadSegment and speed bytes), 5 the travel time (BTTravelTime and free
--   text), 6-10 the events part (BTEvent records one after the other, split
--   over the five frames wherever the sender cut it).
-- The fields carry the names of the decoder's records (include/vellble/decoder/
-- records.hpp) and of its decoded types' info (TCInfo, Crypto,
-- PushRoadSegmentSpeed, TravelTime, Event); every multi-byte field is
-- big-endian, bits count from bit 0, the least significant.
--
-- A part spread over several frames (the signature, the events) can only be
-- read once all of its frames were seen. As the receiver does, the dissector
-- keeps per sender and service identifier the latest body of every order, and
-- shows with each frame what those bodies read as at that moment: the unit of
-- the latest information frame on every frame, the whole signature on frames 2
-- and 3, every event of the events part on frames 6 to 10. That view is worked
-- out on the first, in-order pass over the capture and kept per frame, so
-- clicking through frames later shows the same.
--
-- Load it with `wireshark -X lua_script:vellble.lua` (or tshark), or copy it
-- into the personal plugins folder, ~/.local/lib/wireshark/plugins/. It is
-- called after every packet's dissection (a post-dissector) and reads the
-- service data that Wireshark's Bluetooth dissectors found, so it works for
-- HCI captures (btsnoop, pcap of HCI H4) and link-layer sniffer captures alike.
-- Written for Wireshark 3.6 and later (Lua 5.2 and up): plain arithmetic, no
-- bit library.

local vellble = Proto("vellble", "vellble roadside-unit frame")

local firstUUID, lastUUID = 0xFF01, 0xFF08
local infoOrder, lastOrder = 1, 10

-- BT_ATTR, the road attribute of the unit's position; TCInfo makes 7 and up
-- `unknown`.
local attrNames = {
    [0] = "預留",
    [1] = "主線",
    [2] = "交流道_上閘道",
    [3] = "交流道_下閘道",
    [4] = "平面路段_上閘道",
    [5] = "平面路段_下閘道",
    [6] = "unknown",
}
-- Event.Piroity, the priority code of the meta header; 4, 6 and 7 name none.
local piroityNames = {
    [0] = "重大交通訊息",
    [1] = "一般事件訊息",
    [2] = "壅塞告警訊息",
    [3] = "旅行時間訊息",
    [5] = "交通宣導訊息",
}
local directionBitNames = { [0] = "south", [1] = "north" }
local partNames = {
    [1] = "information",
    [2] = "signature, first half",
    [3] = "signature, second half",
    [4] = "road segment",
    [5] = "travel time",
    [6] = "events",
    [7] = "events",
    [8] = "events",
    [9] = "events",
    [10] = "events",
}

local f = {
    uuid = ProtoField.string("vellble.uuid", "uuid", base.ASCII, "The 16-bit service identifier"),
    order = ProtoField.uint8("vellble.order", "order", base.DEC, nil, nil,
        "BTOrderHeader: the frame's position in the message (1 to 10)"),
    bttcID = ProtoField.uint16("vellble.bttcID", "bttcID", base.DEC, nil, nil,
        "The sending unit: the tcID of the latest information frame of this sender and identifier"),

    info = ProtoField.none("vellble.info", "BTInfo", base.NONE, "The sending unit (frame 1)"),
    infoReserved0 = ProtoField.uint8("vellble.info.reserved0", "reserved0", base.DEC, nil, 0x0F),
    infoAttr = ProtoField.uint8("vellble.info.attr", "attr", base.DEC, attrNames, 0xF0),
    infoRoadType = ProtoField.string("vellble.info.roadType", "roadType", base.UNICODE,
        "TCInfo.roadType: attr as BT_ATTR, 7 and up unknown"),
    infoReserved1 = ProtoField.uint8("vellble.info.reserved1", "reserved1", base.DEC, nil, 0x7F),
    infoDirectionBit = ProtoField.uint8("vellble.info.directionBit", "directionBit", base.DEC,
        directionBitNames, 0x80),
    infoDirection = ProtoField.string("vellble.info.direction", "direction", base.UNICODE,
        "TCInfo.direction: 往南 (south) or 往北 (north)"),
    infoMileage = ProtoField.uint16("vellble.info.mileage", "mileage", base.DEC),
    infoBattery = ProtoField.uint16("vellble.info.battery", "battery", base.DEC),
    infoTcID = ProtoField.uint16("vellble.info.tcID", "tcID", base.DEC),
    infoRest = ProtoField.bytes("vellble.info.rest", "after BTInfo", base.NONE,
        "Bytes of the information frame after its BTInfo (signed, not read)"),

    crypto = ProtoField.none("vellble.crypto", "Crypto", base.NONE, "The signature part (frames 2 and 3)"),
    signData = ProtoField.bytes("vellble.crypto.signData", "signData", base.NONE,
        "This frame's share of the signature part"),
    encryptedHash = ProtoField.bytes("vellble.crypto.encryptedHash", "encryptedHash", base.NONE,
        "The signature: the first 32 bytes of frames 2 and 3 joined"),

    meta = ProtoField.none("vellble.meta", "BTMetaHeader", base.NONE),
    metaReserved = ProtoField.uint8("vellble.meta.reserved", "reserved", base.DEC, nil, 0x7F),
    metaMsgType = ProtoField.uint8("vellble.meta.msgType", "msgType", base.DEC, nil, 0x80),
    metaOrder = ProtoField.uint8("vellble.meta.metaOrder", "metaOrder", base.DEC, nil, 0x1F),
    metaPirority = ProtoField.uint8("vellble.meta.metaPirority", "metaPirority", base.DEC,
        piroityNames, 0xE0),

    roadSegment = ProtoField.none("vellble.roadSegment", "BTRoadSegment", base.NONE,
        "The road segment part (frame 4)"),
    roadID = ProtoField.uint8("vellble.roadSegment.roadID", "roadID", base.DEC, nil, 0x7F),
    roadReserved = ProtoField.uint8("vellble.roadSegment.reserved", "reserved", base.DEC, nil, 0x80),
    speedBytes = ProtoField.bytes("vellble.roadSegment.speedBytes", "speedBytes", base.NONE,
        "Two speed values 0 to 15 a byte, low half-byte first"),
    speedLow = ProtoField.uint8("vellble.roadSegment.speed", "speed", base.DEC, nil, 0x0F),
    speedHigh = ProtoField.uint8("vellble.roadSegment.speed", "speed", base.DEC, nil, 0xF0),
    speeds = ProtoField.string("vellble.roadSegment.speeds", "speeds", base.ASCII,
        "The 30 speed cells: the first 30 values carried, then zeros"),

    travelTime = ProtoField.none("vellble.travelTime", "BTTravelTime", base.NONE,
        "The travel time part (frame 5)"),
    averageSpeed = ProtoField.uint8("vellble.travelTime.averageSpeed", "averageSpeed", base.DEC, nil, 0x0F),
    levelOfService = ProtoField.uint8("vellble.travelTime.levelOfService", "levelOfService", base.DEC,
        nil, 0x70),
    performanceReserved = ProtoField.uint8("vellble.travelTime.reserved", "reserved", base.DEC, nil, 0x80),
    travelDelay = ProtoField.uint8("vellble.travelTime.travelDelay", "travelDelay", base.DEC),
    travelFreeText = ProtoField.string("vellble.travelTime.freeText", "freeText", base.UNICODE,
        "The free text, UTF-16 big-endian"),
    travelFreetext = ProtoField.bytes("vellble.travelTime.freetext", "freetext", base.NONE,
        "The free text as sent, when it is not well-formed UTF-16 big-endian"),

    eventsPart = ProtoField.bytes("vellble.events.part", "events part", base.NONE,
        "This frame's share of the events part (frames 6 to 10)"),
    events = ProtoField.none("vellble.events", "Events", base.NONE,
        "The events part: frames 6 to 10 joined"),
    event = ProtoField.none("vellble.event", "Event", base.NONE),
    eventLength = ProtoField.uint8("vellble.event.length", "length", base.DEC, nil, nil,
        "The length of the whole event, header included"),
    eventGraph = ProtoField.uint8("vellble.event.graph", "graph", base.DEC),
    eventFreeText = ProtoField.string("vellble.event.freeText", "freeText", base.UNICODE,
        "The free text, UTF-16 big-endian"),
    eventFreetext = ProtoField.bytes("vellble.event.freetext", "freetext", base.NONE,
        "The free text as sent, when it is not well-formed UTF-16 big-endian"),

    body = ProtoField.bytes("vellble.body", "body", base.NONE, "A frame body outside orders 1 to 10"),
}
vellble.fields = f

local e = {
    undecodable = ProtoExpert.new("vellble.undecodable", "The message does not decode",
        expert.group.MALFORMED, expert.severity.ERROR),
    leftOut = ProtoExpert.new("vellble.left_out", "A part of the message is left out",
        expert.group.MALFORMED, expert.severity.WARN),
    notWellFormed = ProtoExpert.new("vellble.text_not_well_formed",
        "A free text is not well-formed UTF-16 big-endian", expert.group.MALFORMED,
        expert.severity.WARN),
    unusedOrder = ProtoExpert.new("vellble.unused_order", "A frame outside orders 1 to 10",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
vellble.experts = e

local serviceDataField = Field.new("btcommon.eir_ad.entry.service_data")
local uuid16Field = Field.new("btcommon.eir_ad.entry.uuid_16")
local senderFields = { Field.new("bthci_evt.bd_addr"), Field.new("btle.advertising_address") }

-- Per sender and identifier, the latest body of every order; per frame, what
-- the first pass worked out for each of its service data.
local sets = {}
local seen = {}

function vellble.init()
    sets = {}
    seen = {}
end

-- tree:add with the range and the value each given only when there is one.
local function add(tree, field, range, value)
    if range and value ~= nil then return tree:add(field, range, value) end
    if range then return tree:add(field, range) end
    if value ~= nil then return tree:add(field, value) end
    return tree:add(field)
end

local function plural(n, one, many)
    return tostring(n) .. " " .. (n == 1 and one or many)
end

local function hi(value) return math.floor(value / 16) end
local function lo(value) return value % 16 end

-- One code point as UTF-8.
local function utf8Char(cp)
    if cp < 0x80 then return string.char(cp) end
    if cp < 0x800 then return string.char(0xC0 + math.floor(cp / 0x40), 0x80 + cp % 0x40) end
    if cp < 0x10000 then
        return string.char(0xE0 + math.floor(cp / 0x1000), 0x80 + math.floor(cp / 0x40) % 0x40,
            0x80 + cp % 0x40)
    end
    return string.char(0xF0 + math.floor(cp / 0x40000), 0x80 + math.floor(cp / 0x1000) % 0x40,
        0x80 + math.floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
end

-- The free texts are UTF-16, most significant byte first, with no length and no
-- terminator. Strict, as the decoder is: an odd length, a high surrogate
-- without its low one or a low one on its own give nil.
local function decodeUTF16BE(bytes)
    if #bytes % 2 ~= 0 then return nil end
    local out = {}
    local i = 1
    while i <= #bytes do
        local unit = bytes:byte(i) * 256 + bytes:byte(i + 1)
        i = i + 2
        if unit >= 0xDC00 and unit <= 0xDFFF then return nil end
        if unit >= 0xD800 and unit <= 0xDBFF then
            if i > #bytes then return nil end
            local low = bytes:byte(i) * 256 + bytes:byte(i + 1)
            if low < 0xDC00 or low > 0xDFFF then return nil end
            i = i + 2
            unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00)
        end
        out[#out + 1] = utf8Char(unit)
    end
    return table.concat(out)
end

-- A free text at `range` (possibly empty, then nil): decoded, or the bytes as
-- sent with a warning.
local function addText(tree, range, textField, bytesField, bytes)
    local text = decodeUTF16BE(bytes)
    if text then
        add(tree, textField, range, text)
        return
    end
    local item = add(tree, bytesField, range)
    item:add_proto_expert_info(e.notWellFormed,
        "freeText is not well-formed UTF-16 big-endian (" .. plural(#bytes, "byte", "bytes") .. ")")
end

-- BTMetaHeader at the first two bytes of `range`.
local function addMeta(tree, range)
    local meta = tree:add(f.meta, range(0, 2))
    meta:add(f.metaReserved, range(0, 1))
    meta:add(f.metaMsgType, range(0, 1))
    meta:add(f.metaOrder, range(1, 1))
    meta:add(f.metaPirority, range(1, 1))
end

local function addInfo(tree, range, body)
    if #body < 8 then
        tree:add_proto_expert_info(e.undecodable, "the info part (frame 1) is too short: BTInfo needs 8 bytes at offset 0, the part has " .. #body)
        return
    end
    local info = tree:add(f.info, range(0, 8))
    local attr = hi(body:byte(1))
    local directionBit = body:byte(2) >= 0x80 and 1 or 0
    info:add(f.infoReserved0, range(0, 1))
    info:add(f.infoAttr, range(0, 1))
    info:add(f.infoRoadType, range(0, 1), attrNames[math.min(attr, 6)]):set_generated()
    info:add(f.infoReserved1, range(1, 1))
    info:add(f.infoDirectionBit, range(1, 1))
    info:add(f.infoDirection, range(1, 1), directionBit == 0 and "往南" or "往北"):set_generated()
    info:add(f.infoMileage, range(2, 2))
    info:add(f.infoBattery, range(4, 2))
    info:add(f.infoTcID, range(6, 2))
    if #body > 8 then tree:add(f.infoRest, range(8)) end
end

local function addSignature(tree, range, order, signature)
    local crypto = add(tree, f.crypto, range)
    if range then crypto:add(f.signData, range) end
    if not signature then
        crypto:append_text(" (frame " .. (order == 2 and 3 or 2) .. " not seen yet)")
        return
    end
    if #signature < 32 then
        crypto:add_proto_expert_info(e.undecodable, "the signature part (frames 2 and 3) is too short: " .. #signature .. " bytes, 32 needed")
        return
    end
    local signatureTvb = ByteArray.new(signature, true):tvb("Signature part (frames 2 and 3)")
    crypto:add(f.encryptedHash, signatureTvb(0, 32)):set_generated()
end

local function addRoadSegment(tree, range, body)
    if #body < 3 then
        tree:add_proto_expert_info(e.leftOut, "the road segment part (frame 4) is left out: BTRoadSegment needs 3 bytes, the part has " .. #body)
        return
    end
    local segment = tree:add(f.roadSegment, range)
    addMeta(segment, range)
    segment:add(f.roadID, range(2, 1))
    segment:add(f.roadReserved, range(2, 1))
    local speeds = {}
    if #body > 3 then
        local bytes = segment:add(f.speedBytes, range(3))
        for i = 4, #body do
            bytes:add(f.speedLow, range(i - 1, 1))
            bytes:add(f.speedHigh, range(i - 1, 1))
            speeds[#speeds + 1] = lo(body:byte(i))
            speeds[#speeds + 1] = hi(body:byte(i))
        end
    end
    local cells = {}
    for i = 1, 30 do cells[i] = tostring(speeds[i] or 0) end
    add(segment, f.speeds, #body > 3 and range(3) or nil, table.concat(cells, ", ")):set_generated()
end

local function addTravelTime(tree, range, body)
    if #body < 4 then
        tree:add_proto_expert_info(e.leftOut, "the travel time part (frame 5) is left out: BTTravelTime needs 4 bytes, the part has " .. #body)
        return
    end
    local travel = tree:add(f.travelTime, range)
    addMeta(travel, range)
    travel:add(f.averageSpeed, range(2, 1))
    travel:add(f.levelOfService, range(2, 1))
    travel:add(f.performanceReserved, range(2, 1))
    travel:add(f.travelDelay, range(3, 1))
    addText(travel, #body > 4 and range(4) or nil, f.travelFreeText, f.travelFreetext, body:sub(5))
end

-- The events part read from its own buffer: events one after the other, each
-- at least its 4-byte header long and within the part. The first malformed
-- event ends the walk and makes the message undecodable.
local function addEvents(tree, part)
    local eventsTree
    if #part == 0 then
        eventsTree = tree:add(f.events)
        eventsTree:append_text(" (none)")
        return
    end
    local partTvb = ByteArray.new(part, true):tvb("Events part (frames 6 to 10)")
    local all = partTvb:range()
    eventsTree = tree:add(f.events, all)
    local offset, index = 0, 1
    while offset < #part do
        local which = "event " .. index .. " at offset " .. offset .. " of the events part (frames 6 to 10)"
        local left = #part - offset
        if left < 4 then
            eventsTree:add_proto_expert_info(e.undecodable, which .. " is cut short: " .. plural(left, "byte", "bytes") .. " left, its header needs 4")
            return
        end
        local length = part:byte(offset + 1)
        if length < 4 then
            eventsTree:add_proto_expert_info(e.undecodable, which .. " is malformed: length " .. length .. " is shorter than its 4-byte header")
            return
        end
        if length > left then
            eventsTree:add_proto_expert_info(e.undecodable, which .. " is malformed: length " .. length .. " runs past the end of the part (" .. plural(left, "byte", "bytes") .. " left)")
            return
        end
        local range = partTvb(offset, length)
        local event = eventsTree:add(f.event, range)
        event:append_text(" " .. index)
        event:add(f.eventLength, range(0, 1))
        addMeta(event, range(1, 2))
        event:add(f.eventGraph, range(3, 1))
        addText(event, length > 4 and range(4) or nil, f.eventFreeText, f.eventFreetext,
            part:sub(offset + 5, offset + length))
        offset = offset + length
        index = index + 1
    end
end

-- The sender of the service data at `fi`: the nearest address before it in
-- the same buffer (an advertising report event may carry several reports).
local function senderOf(fi)
    local best
    for _, field in ipairs(senderFields) do
        for _, address in ipairs({ field() }) do
            if address.source == fi.source and address.offset < fi.offset
                and (not best or address.offset > best.offset) then
                best = address
            end
        end
    end
    return best and best.range:bytes():tohex() or "?"
end

-- The 16-bit identifier of the service data at `fi`: the two bytes right before
-- it, which Wireshark shows as the entry's UUID.
local function uuidOf(fi)
    for _, uuid in ipairs({ uuid16Field() }) do
        if uuid.source == fi.source and uuid.offset + 2 == fi.offset then return uuid.value end
    end
    return nil
end

-- What the frame reads as with its set: stores the body, then takes the unit,
-- the signature and the events part as the set has them now. The joined parts
-- are made again only when one of their frames changed, so that the frames
-- repeating a message share one copy.
local function firstPass(key, order, body)
    local set = sets[key]
    if not set then
        set = { bodies = {} }
        sets[key] = set
    end
    if set.bodies[order] ~= body then
        set.bodies[order] = body
        if order == 2 or order == 3 then set.signature = nil end
        if order >= 6 and order <= 10 then set.events = nil end
    end
    local bodies = set.bodies
    local view = {}
    local info = bodies[infoOrder]
    if info and #info >= 8 then view.unit = info:byte(7) * 256 + info:byte(8) end
    if (order == 2 or order == 3) and bodies[2] and bodies[3] then
        set.signature = set.signature or bodies[2] .. bodies[3]
        view.signature = set.signature
    end
    if order >= 6 and order <= 10 then
        if not set.events then
            local parts = {}
            for o = 6, 10 do
                if not bodies[o] then return view end
                parts[#parts + 1] = bodies[o]
            end
            set.events = table.concat(parts)
        end
        view.events = set.events
    end
    return view
end

local function dissectFrame(tree, pinfo, fi, uuid, view)
    local range = fi.range
    local payload = range:raw()
    local order = payload:byte(1)
    local body = payload:sub(2)
    local bodyRange = #body > 0 and range(1) or nil
    local uuidText = string.format("%04X", uuid)

    local frame = tree:add(vellble, range)
    frame:append_text(", " .. uuidText .. " frame " .. order
        .. (partNames[order] and " (" .. partNames[order] .. ")" or ""))
    frame:add(f.uuid, range, uuidText):set_generated()
    frame:add(f.order, range(0, 1))
    if order == infoOrder and #body >= 8 then
        frame:add(f.bttcID, range(7, 2))
    elseif view.unit then
        frame:add(f.bttcID, range(0, 1), view.unit):set_generated()
    end
    if view.unit then frame:append_text(", unit " .. view.unit) end

    if order == 1 then
        addInfo(frame, bodyRange, body)
    elseif order == 2 or order == 3 then
        addSignature(frame, bodyRange, order, view.signature)
    elseif order == 4 then
        addRoadSegment(frame, bodyRange, body)
    elseif order == 5 then
        addTravelTime(frame, bodyRange, body)
    elseif order >= 6 and order <= lastOrder then
        if bodyRange then frame:add(f.eventsPart, bodyRange) end
        if view.events then
            addEvents(frame, view.events)
        else
            frame:add(f.events):append_text(" (frames 6 to 10 not all seen yet)")
        end
    else
        if bodyRange then frame:add(f.body, bodyRange) end
        frame:add_proto_expert_info(e.unusedOrder, "order " .. order .. " is not part of a message (orders 1 to 10)")
    end
    return uuidText .. " frame " .. order .. (view.unit and " unit " .. view.unit or "")
end

function vellble.dissector(tvb, pinfo, tree)
    local found = { serviceDataField() }
    if #found == 0 then return end
    local summaries = {}
    local views = seen[pinfo.number]
    local first = not pinfo.visited or not views
    if first then views = {} end
    local index = 0
    for _, fi in ipairs(found) do
        local uuid = uuidOf(fi)
        if uuid and uuid >= firstUUID and uuid <= lastUUID and fi.len > 0 then
            index = index + 1
            if first then
                local payload = fi.range:raw()
                views[index] = firstPass(senderOf(fi) .. "/" .. uuid, payload:byte(1), payload:sub(2))
            end
            summaries[#summaries + 1] = dissectFrame(tree, pinfo, fi, uuid, views[index] or {})
        end
    end
    if index == 0 then return end
    if first then seen[pinfo.number] = views end
    pinfo.cols.protocol = "vellble"
    pinfo.cols.info = table.concat(summaries, "; ")
end

register_postdissector(vellble)
