// What a script does to the registry and the firmware of a machine that has not been booted.
#pragma once

#include "rig.h"

namespace fuzz {

// Each line sets one value or property, adds an object, or changes one of the firmware's answers.
void ApplySettings(Rig& rig, std::span<const Choices> lines);

} // namespace fuzz
