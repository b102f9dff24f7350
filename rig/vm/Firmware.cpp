#include "Firmware.h"

namespace rig {

class FirmwareState {};

Firmware::Firmware(Hardware *) : d(std::make_unique<FirmwareState>()) {}
Firmware::~Firmware() = default;
bool Firmware::setTask(int, int, std::vector<std::uint8_t>) { return false; }
bool Firmware::setSubroutine(int, int, std::vector<std::uint8_t>) { return false; }
void Firmware::deleteTasks(int) {}
void Firmware::deleteSubroutines(int) {}
int Firmware::selectedSlot() const { return 0; }
void Firmware::selectSlot(int) {}
std::size_t Firmware::freeMemory() const { return Memory; }
bool Firmware::startTask(int, double) { return false; }
void Firmware::stopTask(int) {}
void Firmware::stopAll() {}
bool Firmware::running() const { return false; }
bool Firmware::taskRunning(int) const { return false; }
void Firmware::advance(double) {}
double Firmware::nextDueMs() const { return Never; }
std::int16_t Firmware::variable(int) const { return 0; }
void Firmware::setVariable(int, std::int16_t) {}
std::optional<std::int16_t> Firmware::value(std::uint8_t, std::int16_t, double) { return std::nullopt; }
std::array<Output, 3> Firmware::outputs() const { return {}; }
bool Firmware::createDatalog(int) { return false; }
std::vector<std::int16_t> Firmware::datalog() const { return {}; }
std::vector<std::uint8_t> Firmware::datalogTypes() const { return {}; }
int Firmware::datalogCapacity() const { return 0; }
void Firmware::reset() {}
std::vector<std::string> Firmware::log() const { return {}; }

} // namespace rig
