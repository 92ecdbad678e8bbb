// Uses the test-support library as a host program's own tests would: a console
// that keeps its lines and the message builder.
#include <iostream>
#include <string>
#include <vector>

#include "vellble/testing/capturing_console.hpp"
#include "vellble/testing/message_builder.hpp"

int main() {
    vellble::CapturingConsole capture;
    capture.console().print("probe");
    const vellble::Bytes unit = vellble::testkit::encode(vellble::testkit::UnitFields{.tcID = 16});
    std::cout << "lines " << capture.lines().size() << " unit record " << unit.size() << " bytes\n";
    return capture.lines() == std::vector<std::string>{"probe"} && !unit.empty() ? 0 : 1;
}
