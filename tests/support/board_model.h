// The static-core suites call the common code without a load: hand it the
// board's model before any test runs, as the load does first.
#pragma once

#include "board/board.h"

namespace qbtest {

inline const bool board_model_registered = (qor_board_set(&qor_board_built), true);

} // namespace qbtest
