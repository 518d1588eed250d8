#include "UseScanner.h"

// Built by a later change.
eUseResult CUseScanner::ProcessSnapshot() { return eUseErrInternal; }
