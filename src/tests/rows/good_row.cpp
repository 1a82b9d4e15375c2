// A row whose path key names its scope, in the area its prefix gives.
#define QV_TEST_AREA library
#define QV_TEST_ROW QV_COMMAND(attachments_list, Task, QV_PATH(folderPath, BelowOpenRoot))
#include "tests/rows/rows.h"
