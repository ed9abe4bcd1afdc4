// The manager of Maple, whose link 1 has every DMA channel and a second lane.
#pragma once

#include "twolink/kelt_hwtwolink.h"

class CKeltHwMaple final : public CKeltHwTwoLink {
public:
    CKeltHwMaple(KELT_DEVICE_CONTEXT* device, uint32_t linkId, uint32_t laneMask);

    static void GetControllerSelection(void* registerBase, ControllerSelection* selection, uint8_t revisionId);
};
