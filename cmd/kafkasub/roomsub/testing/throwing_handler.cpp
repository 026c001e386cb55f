// Test-only: linked into roomsub_throwing (the worker's own sources plus this
// unit), never into the worker. Registers, for the flag "777" that no event
// of the service uses, a handler that throws, so that a fault test can show
// that a throwing event neither ends the process nor hangs its stop.
#include <memory>
#include <stdexcept>

#include "internal/handler/kafkagame/kafkagame.h"

namespace {

class Throwing : public kafkagame::FamilyGameHandler {
 public:
  std::pair<bool, base::Error> HandleMessage(kafkagame::Event&) override {
    throw std::runtime_error("test handler throws");
  }
};

const bool kRegistered = [] {
  kafkagame::Register("777", std::make_shared<Throwing>());
  return true;
}();

}  // namespace
