#include "update/self_replacement.h"

int PrepareSelfReplacement() { return -1; }

void FinishSelfReplacement() {}

bool CheckNewCopyAuthenticity() { return false; }

void StartNewCopy() {}
