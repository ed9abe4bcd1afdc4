// The manager of Cedar, which adds the second clock family and the output enables to Birch.
#pragma once

#include "twolink/kelt_hwtwolink.h"

class CKeltHwCedar final : public CKeltHwTwoLink {
public:
    CKeltHwCedar(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask);

    static void GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId);
};
