#include "mime.h"

void
mimeInit(char *)
{
}
