// The board's build constants.
#pragma once

#define DEV_NAME "quillbeam"
#define DEV_MODEL "QUILLBEAM"
#define XXX_BASE_NAME "quillbeam"
