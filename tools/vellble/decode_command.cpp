// vellble decode: assembles one message from advertisement payloads given in
// hexadecimal, decodes it and prints the result's info as one JSON line.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "data_options.hpp"
#include "vellble/common/bytes.hpp"
#include "vellble/common/service_uuid.hpp"
#include "vellble/cstruct/decode_error.hpp"
#include "vellble/decoder/crypto.hpp"
#include "vellble/decoder/decode_result.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/decoder/event.hpp"
#include "vellble/refdata/store.hpp"

namespace vellble::cli {
namespace {

using BLEDecoder::DecodeSet;

struct Options {
    DataOptions data;
    std::string uuid = "FF01";
    bool description = false;
    std::vector<std::string> frames;
};

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why the events part does not decode: the first event that is malformed.
std::string explainEvents(ByteView events) {
    std::int64_t offset = 0;
    // index counts from 1 for the message only, while offset moves on by each decoded event's own
    // length until one throws. After events of 10 and 6 bytes, a malformed third one is reported
    // as event 3 at offset 16.
    for (std::size_t index = 1; offset < static_cast<std::int64_t>(events.size()); ++index) {
        const std::string which = "event " + std::to_string(index) + " at offset " +
                                  std::to_string(offset) + " of the events part (frames 6 to 10)";
        // The loop condition keeps offset below the size, so this subtraction cannot wrap and the
        // length byte read further down exists.
        const auto left = events.size() - static_cast<std::size_t>(offset);
        try {
            offset += BLEDecoder::Event::decode(events, ByteOrder::big, offset).length();
        } catch (const CStructDecodeError&) {
            return which + " is cut short: " + plural(left, "byte", "bytes") +
                   " left, its header needs 4";
        } catch (const GenericDecodeError&) {
            // The first byte of an event is its length with the header included. A value of 3 is
            // reported as shorter than the header, and a value of 20 with 12 bytes left as running
            // past the end.
            const unsigned length = events[static_cast<std::size_t>(offset)];
            if (length < 4)
                return which + " is malformed: length " + std::to_string(length) +
                       " is shorter than its 4-byte header";
            return which + " is malformed: length " + std::to_string(length) +
                   " runs past the end of the part (" + plural(left, "byte", "bytes") + " left)";
        }
    }
    // Reached when the part is empty or each event in it decodes, so no single event can be named.
    return "the events part does not decode";
}

// Why a full set does not decode, in one line.
std::string explain(const DecodeSet& set, const DecodeFailure& failure) {
    // Tests the info part, the signature part and the events in that order and names the first
    // that applies. The failure arrives as a reference to DecodeFailure, so the cast is needed to
    // reach the type and offset; a struct error about anything but BTInfo falls through to the
    // later tests.
    if (const auto* e = dynamic_cast<const CStructDecodeError*>(&failure);
        e && e->type() == "BTInfo")
        return "the info part (frame 1) is too short: BTInfo needs 8 bytes at offset " +
               std::to_string(e->offset()) + ", the part has " + std::to_string(e->data().size());
    // This part and the events part are dereferenced without a test, so the caller must pass a
    // full set. run does so by returning early when isFull is false.
    const Bytes sign = *set.signData();
    if (sign.size() < BLEDecoder::Crypto::signatureSize)
        return "the signature part (frames 2 and 3) is too short: " + std::to_string(sign.size()) +
               " bytes, " + std::to_string(BLEDecoder::Crypto::signatureSize) + " needed";
    return explainEvents(*set.eventsData());
}

// Works in stages: identifier, hexadecimal text, message set, signature key, decoding. Bad
// arguments are thrown as UsageError, whereas an incomplete set, an absent key or a failed decode
// puts its reason on stderr and returns 1, so stdout gets a line only on success.
int run(const Options& options) {
    const auto uuid = ServiceUUID::fromString(options.uuid);
    if (!uuid)
        throw UsageError("--uuid: not a 16-bit service identifier (four hexadecimal digits): " +
                         options.uuid);
    // All arguments are converted before the first one is offered to the set, so a bad one is
    // refused even if the others would have filled it.
    std::vector<Bytes> payloads;
    for (const std::string& text : options.frames) {
        auto bytes = fromHex(text);
        if (!bytes) throw UsageError("not a hexadecimal frame: \"" + text + "\"");
        payloads.push_back(std::move(*bytes));
    }

    DecodeSet set(*uuid);
    // A payload from which extract gets no frame is skipped silently; if that leaves a gap, the
    // order number turns up in the list of missing frames.
    for (const Bytes& payload : payloads)
        if (const auto frame = DecodeSet::extract(payload)) set.append(frame->header, frame->data);
    if (!set.isFull()) {
        std::string missing;
        // Orders run from 1 to 10, and a set lacking the third and seventh frame gives "3, 7".
        // to_string matters here, because a uint8_t written straight to a stream would come out as
        // a character.
        for (std::uint8_t order = 1; order <= 10; ++order)
            if (!set.dictionary().contains(order))
                missing += (missing.empty() ? "" : ", ") + std::to_string(order);
        std::cerr << "vellble decode: message incomplete, missing frames: " << missing << "\n";
        return 1;
    }

    SaboBLEDecoderDelegate store(options.data.paths());
    if (!store.key_n()) {
        std::cerr << "vellble decode: no signature key in the reference data, so the signature "
                     "cannot be checked ("
                  << DataOptions::lookedIn(store.paths()) << ")\n";
        return 1;
    }

    try {
        const auto result = set.decode();
        std::cout << (options.description ? result.description(store) : result.json(store)) << "\n";
        return 0;
    } catch (const DecodeFailure& failure) {
        std::cerr << "vellble decode: cannot decode: " << explain(set, failure) << "\n";
        return 1;
    }
}

}  // namespace

void addDecodeCommand(CLI::App& app, Action& action) {
    // Shared ownership keeps the options alive after this function returns: CLI11 writes into them
    // while parsing, and the stored action reads them later still.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "decode",
        "Decode one message from its advertisement payloads.\n"
        "Each HEXFRAME is one payload in hexadecimal: the order byte, then the body (an\n"
        "empty argument is an empty payload, which is ignored). They are offered in the\n"
        "given order to one message set, repeats and changed frames included. When the\n"
        "set is full, the decoded result's info is printed as one JSON line (exit 0);\n"
        "an invalid signature is shown as \"isValid\":false. A set that is not full, or\n"
        "a message that does not decode, is explained on stderr (exit 1). The signature\n"
        "key and the units are read from the reference data; without a key the command\n"
        "says so and exits with 1.");
    command->footer(
        "Examples:\n"
        "  vellble decode 0150... 0209... ... 0a61...     the ten frames of one message\n"
        "  vellble decode --uuid FF03 --description $(cat frames.txt)\n"
        "Environment: VELLBLE_DOCUMENTS and VELLBLE_RESOURCES set the folders that\n"
        "--documents DIR and --resources DIR override.");
    options->data.addTo(*command);
    command->add_option("--uuid", options->uuid, "Service identifier of the frames")
        ->type_name("UUID")
        ->capture_default_str();
    command->add_flag("--description", options->description,
                      "Print the result's description (the JSON with every comma a line feed)");
    command->add_option("HEXFRAME", options->frames, "Advertisement payloads in hexadecimal")
        ->type_name("HEX")
        ->required();
    // Parsing runs nothing itself; it only puts the work into action, whose result is the exit
    // code. action is captured by reference and so must still exist when the command line is
    // parsed, while the inner function holds its own share of the options.
    command->callback([options, &action] { action = [options] { return run(*options); }; });
}

}  // namespace vellble::cli
