// A path key read as a plain key: its body would see the path unconfined.
#define QV_TEST_AREA library
#define QV_TEST_ROW QV_COMMAND(attachments_list, Task, QV_REQUIRED(folderPath))
#include "tests/rows/rows.h"
