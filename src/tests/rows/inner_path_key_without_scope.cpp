// An inner path key with no scope.
#define QV_TEST_AREA library
#define QV_TEST_ROW QV_COMMAND(attachments_add, Task, QV_REQUIRED(args, QV_IN(folderPath, None)))
#include "tests/rows/rows.h"
