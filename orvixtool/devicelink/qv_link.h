// DevodTool's names for the QVLib client's interface to the library: the program uses the library
// itself (QvLibLink), the tests a script.
#pragma once

#include "common/qvclient/qv_api.h"

namespace devod {

using SerialSettings = qvclient::SettingsLists;
using IQvLink = qvclient::IQvApi;
using QvLibLink = qvclient::QvLibApi;
using qvclient::SamePoints;

}  // namespace devod
