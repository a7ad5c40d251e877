#include "voicemail/vsf_chan.h"

VsfChan vsf_chan[VSF_CHANNELS];
