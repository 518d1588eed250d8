#include "UseScanner.h"

// Built by a later change.
eUseResult CUseScanner::ProcessReport() { return eUseErrInternal; }
