#include "UseScanner.h"

// Built by a later change.
eUseResult CUseScanner::ProcessSetup() { return eUseErrInternal; }
eUseResult CUseScanner::ProcessClean() { return eUseErrInternal; }
