#include "command.h"

namespace qvctl {

const char kLeftOut[] = "";

}  // namespace qvctl
