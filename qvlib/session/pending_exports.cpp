// Placeholders of exports whose implementations are being written; each moves to its own home.
#include "qvlib/session/qvlib.h"

extern "C" {
QV_API int GetUserSettingWord(int, int) { return -1; }
}
