// A row outside the area its name's prefix gives.
#define QV_TEST_AREA app
#define QV_TEST_ROW QV_COMMAND(attachments_list, Task, QV_PATH(folderPath, BelowOpenRoot))
#include "tests/rows/rows.h"
