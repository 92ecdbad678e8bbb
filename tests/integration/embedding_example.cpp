// A host program that embeds the library: it prints the JSON text of every
// result the receiver delivers, refreshes the reference data once, and runs the
// library's run loop on its main thread.
#include <iostream>
#include <memory>
#include <string>

#include "vellble/vellble.hpp"

class Printer final : public vellble::VellBLEReceiverDelegate {
  public:
    void didReceiveNewSet(const std::string& json) override { std::cout << json << std::endl; }
};

int main() {
    using namespace vellble;
    auto printer = std::make_shared<Printer>();  // held weakly by the receiver: keep it alive

    VellBLE::Receiver& receiver = VellBLE::Receiver::default_();
    receiver.setDelegate(printer);  // also starts the location updates
    receiver.start();               // scans as soon as the adapter is on

    updateData(
        [](bool ok) { std::cerr << "reference data updated: " << std::boolalpha << ok << "\n"; });

    RunLoop::default_().run();  // callbacks, timers and answers all run here
}
