#include "platform/module_life.h"

namespace plat {

bool processIsEnding() { return false; }

}  // namespace plat
