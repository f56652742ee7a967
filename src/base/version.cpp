/*
 * Hands out PELKARIS_VERSION, fixed at build time, as a view.
 */
#include "base/version.h"

namespace pelkaris::base {

std::string_view ProgramVersion() { return PELKARIS_VERSION; }

}  // namespace pelkaris::base
