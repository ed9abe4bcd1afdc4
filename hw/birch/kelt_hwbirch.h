// The manager of Birch, the first two-link generation.
#pragma once

#include "twolink/kelt_hwtwolink.h"

class CKeltHwBirch final : public CKeltHwTwoLink {
public:
    CKeltHwBirch(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask);

    static void GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId);
};
