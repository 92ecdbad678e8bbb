// Fuzzes the receiver as the scanner drives it, over the bundled reference data:
// the input is a script of payloads for three service identifiers, messages of
// bundled units signed with the bundled key (so they get through to the
// direction filter, the gates and delivery), and steps of time that fire the
// pass tracker.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vellble/ble/config.hpp"
#include "vellble/receiver/offline_receiver.hpp"
#include "vellble/refdata/store.hpp"
#include "vellble/testing/message_builder.hpp"

using namespace vellble;

namespace {

class Delegate : public VellBLEReceiverDelegate {
  public:
    void didReceiveNewSet(const std::string&) override {}
};

// Reads the script; past its end every read gives zeros.
class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    Bytes bytes(std::size_t count) {
        count = std::min(count, size_ - std::min(pos_, size_));
        Bytes out(data_ + pos_, data_ + pos_ + count);
        pos_ += count;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Bundled units of every kind, and 187, which the bundled data does not know.
constexpr std::uint16_t units[] = {2, 8, 16, 17, 18, 26, 28, 31, 45, 113, 114, 158, 180, 184, 187};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Console quiet([](std::string_view) {});
    static const testkit::KeyPair key =
        testkit::KeyPair::load(VELLBLE_FUZZ_RESOURCES "/encryption.json");
    static auto store = std::make_shared<SaboBLEDecoderDelegate>(
        Paths(std::nullopt, VELLBLE_FUZZ_RESOURCES), quiet);

    OfflineReceiver wiring(store, quiet, nullptr,
                           std::chrono::system_clock::time_point{} + std::chrono::hours(500'000),
                           Central::State::poweredOn);
    auto& loop = wiring.loop();
    auto& receiver = wiring.receiver();
    auto delegate = std::make_shared<Delegate>();
    receiver.setDelegate(delegate);
    receiver.start();

    Script script(data, size);
    while (!script.done()) {
        const std::uint8_t op = script.byte();
        const ServiceUUID uuid = Config::BT::uuids[op % 3];
        switch ((op >> 2) % 4) {
            case 0: {  // one raw payload
                const Bytes payload = script.bytes(script.byte());
                receiver.receive(uuid, payload, -40 - (op >> 4));
                break;
            }
            case 1: {  // a signed message of a bundled unit, its frames in order
                testkit::Message message;
                message.info = testkit::encode(testkit::UnitFields{
                    .attr = static_cast<std::uint8_t>(script.byte() % 7),
                    .directionBit = static_cast<std::uint8_t>(script.byte() % 2),
                    .tcID = units[script.byte() % std::size(units)]});
                message.roadSegment = script.bytes(script.byte() % 24);
                message.travelTime = script.bytes(script.byte() % 40);
                message.events = script.bytes(script.byte() % 64);
                for (const Bytes& payload : message.payloads(key))
                    receiver.receive(uuid, payload, -60);
                break;
            }
            case 2:  // time passes: the pass tracker checks
                loop.advanceBy(std::chrono::seconds(script.byte()));
                break;
            default:  // the host reads its views
                (void)receiver.events();
                (void)receiver.filter(std::vector<BLEDecoder::Event::Piroity>{
                    BLEDecoder::Event::Piroity::一般事件訊息});
                break;
        }
    }
    return 0;
}
