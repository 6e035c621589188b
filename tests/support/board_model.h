// The static-core suites call the common code without a load: register the
// board's model with it before any test runs, as the load does first.
#pragma once

#include "board/board.h"

namespace qbtest {

inline const bool board_model_registered = (qor_board_register(), true);

} // namespace qbtest
