// Built-in defaults of the DSP library: configuration, device-type codec
// tables and memory regions, VoIP and FoIP parameter blocks, conference
// defaults and the per-country tone and caller-ID tables.
#include <cstring>
#include <initializer_list>

#include "VAPI/common/dmgr/dmgr.h"

// Holds the library's default data and the functions that write it into the global configuration
// objects. DMGR_SetVAPIDefaults links the configuration to the static blocks and fills them, while
// DMGR_SetVAPIDeviceConfig expands the compact constant tables into one SDeviceConfig per device
// type. The getters at the end return pointers to these same globals, so a caller's change is seen
// by later readers until the fill functions run again.
SVapiConfig stVAPIConfig_g;
SVoIPParams stVoipDefaultParams_g;
SFoIPParams stFoipDefaultParams_g;
SDeviceConfig astDeviceConfig_g[VAPI_DEVICE_TYPES];
// Initialised statically, unlike the other blocks. DMGR_SetVAPIDefaults only points at it, so
// changes made at run time survive another call of that function.
SConfDefaults stConfParams_g = {
    1,
    {0, 0, {60, -440, -320, 1000, 2, 0, 2, 100, 2, 200}, 0},
    {0, 0, 2, 2, {176, 176, 80, -80, 80, -80}},
};
// The length must cover uiCountryCount, which DMGR_SetVAPIDefaults sets to 2.
SCountryInfo astCountryInfoList_g[2];

namespace {

// One codec row: supported, DSP code, intervals "min-max" (0 ranges: any).
struct CodecRow {
    uint8_t sup;
    uint16_t code;
    uint8_t ranges;
    // Minimum comes before maximum here, the reverse of SCodecRange; fill_device_config swaps
    // them.
    uint8_t min1, max1, min2, max2;
};
// With no interval given, the range count is 0 and any packet interval is accepted.
constexpr CodecRow Y(uint16_t c) { return {1, c, 0, 0, 0, 0, 0}; }
constexpr CodecRow Y(uint16_t c, uint8_t mn, uint8_t mx) { return {1, c, 1, mn, mx, 0, 0}; }
// Keeps the DSP code although the codec is marked unsupported on that device type.
constexpr CodecRow N(uint16_t c) { return {0, c, 0, 0, 0, 0, 0}; }
// Two ranges of a single value each, because one range from 30 to 60 would also admit 40.
constexpr CodecRow G723 = {1, 6, 2, 30, 30, 60, 60};  // 30 or 60 ms
constexpr CodecRow NONE = {0, 0, 0, 0, 0, 0, 0};

// The position within a device type's row is the codec number, so inserting an entry in the middle
// renumbers the codecs after it. For type 0, position 8 is Y(5, 20, 30): supported, DSP code 5, 20
// to 30 ms. NONE fills positions without a codec.
constexpr CodecRow kCodecs[VAPI_DEVICE_TYPES][VAPI_CODEC_COUNT] = {
    {Y(4, 20, 30), Y(0), Y(9, 20, 30), N(19), G723, Y(1), Y(2), Y(12, 20, 30), Y(5, 20, 30), Y(3),
     Y(13, 20, 30), Y(14, 20, 30), Y(15, 20, 30), Y(16, 20, 30), Y(17, 20, 30), Y(7, 5, 30), N(20),
     Y(21), Y(8, 10, 80), N(22), N(23), N(24), Y(25), Y(26), N(27), Y(28), Y(30), NONE, NONE, NONE,
     NONE, NONE},
    {Y(4, 5, 30), Y(0), Y(9, 5, 30), Y(19, 20, 30), G723, Y(1), Y(2), Y(12, 5, 30), Y(5, 5, 30), Y(3),
     Y(13, 5, 30), Y(14, 5, 30), Y(15, 5, 30), Y(16, 5, 30), Y(17, 5, 30), Y(7, 5, 30), Y(20, 20, 30),
     Y(21), Y(8, 10, 30), Y(22, 20, 30), Y(23, 20, 30), Y(24, 20, 30), NONE, NONE, Y(26, 10, 30),
     Y(27), NONE, Y(11), Y(25), Y(28), Y(29), Y(30)},
    {Y(4, 5, 30), Y(0), Y(9, 5, 30), Y(19, 20, 30), G723, Y(1), Y(2), Y(12, 5, 30), Y(5, 5, 30), Y(3),
     Y(13, 5, 30), Y(14, 5, 30), Y(15, 5, 30), Y(16, 5, 30), Y(17, 5, 30), Y(7, 5, 30), Y(20, 20, 30),
     Y(21), Y(8, 10, 30), Y(22, 20, 30), Y(23, 20, 30), Y(24, 20, 30), Y(25), Y(26), Y(27, 10, 30),
     Y(28), Y(30), N(11), NONE, NONE, NONE, NONE},
};

struct RegionRow {
    uint32_t count;
    uint32_t base[VAPI_MAX_REGIONS];
    uint32_t size[VAPI_MAX_REGIONS];
};
// Indexed by device type like kCodecs. Types 0 and 2 use three regions and leave the fourth at
// zero; type 1 uses all four listed.
constexpr RegionRow kRegions[VAPI_DEVICE_TYPES] = {
    {3, {0, 0x09000000, 0x08000000, 0}, {0x01000000, 0x2000, 0x100000, 0}},
    {4, {0, 0x09000000, 0x08000000, 0x00A00000}, {0x01000000, 0x22000, 0x180000, 0x20000}},
    {3, {0, 0x09000000, 0x08000000, 0}, {0x01000000, 0x2000, 0x100000, 0}},
};

// Overwrites the codec and region entries from the constant tables. A null target is skipped,
// which lets a caller fill only some types. The type is used as an index unchecked and must be 0
// to VAPI_DEVICE_TYPES - 1.
void fill_device_config(SDeviceConfig* d, int type) {
    if (d == nullptr) return;
    for (int c = 0; c < VAPI_CODEC_COUNT; c++) {
        const CodecRow& r = kCodecs[type][c];
        SCodecEntry& e = d->astCodec[c];
        e.ucSupported = r.sup;
        e.usDspCode = r.code;
        e.ucRanges = r.ranges;
        // SCodecRange lists its maximum first, so Y(4, 20, 30) becomes ucMax 30 and ucMin 20.
        e.astRange[0] = {r.max1, r.min1};
        e.astRange[1] = {r.max2, r.min2};
    }
    d->uiRegionCount = kRegions[type].count;
    for (int i = 0; i < VAPI_MAX_REGIONS; i++) {
        d->auiRegionBase[i] = kRegions[type].base[i];
        d->auiRegionSize[i] = kRegions[type].size[i];
    }
}

// Clears the block first, so a field not assigned below is zero.
void fill_vceopt(SVceOpt* v) {
    std::memset(v, 0, sizeof *v);
    v->V0 = 20;
    v->V2 = v->V3 = v->V4 = 1;
    v->V10 = 1;
    v->V11 = 7;
    v->V20 = 4;
}

// Copies nine bytes by position, so F must have room for nine; F[3] becomes 3 and F[6] becomes 1.
void fill_faxopt(SFaxOpt* f) {
    const uint8_t kFax[9] = {0, 0, 0, 3, 0, 0, 1, 0, 0};
    std::memcpy(f->F, kFax, sizeof kFax);
}

// Template for an IPv4 header carrying UDP (protocol 17). The header length counts 32-bit words,
// so 5 means 20 bytes, a header without options.
void fill_iphdr(SIpHdr* h) {
    std::memset(h, 0, sizeof *h);
    h->ucOptFlag = 1;
    h->ucVersion = 4;
    h->ucHdrLen = 5;
    h->usFlagsFrag = 64;
    h->ucProto = 17;
    h->ucTtl = 128;
}

// ---- tones of the two countries

struct Step {
    // The order matches an astStep entry, because set_tone copies the six values across by
    // position.
    uint16_t f1, l1, f2, l2, on, off;
};

// Rebuilds a tone from nothing, so no step of an earlier definition remains. An empty list gives a
// tone with zero steps.
void set_tone(SToneDef* t, uint8_t repeat, uint8_t flag, std::initializer_list<Step> steps) {
    std::memset(t, 0, sizeof *t);
    t->ucRepeat = repeat;
    t->ucCtrlFlag = flag;
    int i = 0;
    for (const Step& s : steps) {
        // Keeps at most four steps; further ones in the list are dropped without notice.
        if (i == 4) break;
        t->astStep[i++] = {s.f1, s.l1, s.f2, s.l2, s.on, s.off};
    }
    // Counts the steps stored and not those passed in, so a list of five would still give 4.
    t->ucSteps = static_cast<uint8_t>(i);
}

// DTMF pairs (low, high) of 1-9, 0, *, #, A, B, C, D.
constexpr uint16_t kDtmf[16][2] = {{697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
                                   {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {941, 1336},
                                   {941, 1209}, {941, 1477}, {697, 1633}, {770, 1633}, {852, 1633},
                                   {941, 1633}};

// Sets tones 0 to 81, each index once, so the array needs at least 82 entries. Where one
// definition serves several tones, a loop over the indices avoids copies that could drift apart.
void fill_tones_country0(SToneDef* t) {
    set_tone(&t[0], 255, 0, {{0, 0, 0, 0, 0, 0}});
    set_tone(&t[1], 255, 0, {{480, 232, 620, 232, 500, 500}});
    set_tone(&t[2], 255, 0, {{480, 232, 620, 232, 250, 250}});
    set_tone(&t[3], 255, 0, {{620, 232, 0, 0, 200, 200}, {620, 232, 0, 0, 200, 200}, {620, 232, 0, 0, 200, 700}});
    set_tone(&t[4], 2, 0, {{1000, 232, 1020, 232, 500, 500}});
    set_tone(&t[5], 255, 0, {{440, 232, 480, 232, 1000, 3000}});
    set_tone(&t[6], 0, 0, {{950, 232, 0, 0, 1000, 0}});
    set_tone(&t[7], 1, 0, {{950, 232, 0, 0, 400, 100}});
    set_tone(&t[8], 2, 0, {{950, 232, 0, 0, 200, 200}});
    set_tone(&t[9], 0, 0, {{1400, 232, 0, 0, 1200, 0}});
    set_tone(&t[10], 5, 0, {{1400, 232, 0, 0, 200, 200}});
    for (int id : {11, 19, 37}) set_tone(&t[id], 255, 0, {{350, 232, 440, 232, 1000, 0}});
    set_tone(&t[12], 255, 0, {{425, 232, 0, 0, 320, 30}});
    set_tone(&t[13], 2, 0, {{620, 232, 0, 0, 200, 200}});
    set_tone(&t[14], 1, 0, {{950, 232, 0, 0, 100, 200}});
    set_tone(&t[15], 255, 0, {{425, 232, 0, 0, 200, 200}, {425, 232, 0, 0, 200, 3400}});
    set_tone(&t[16], 255, 0, {{620, 232, 0, 0, 100, 100}});
    set_tone(&t[17], 255, 0, {{440, 232, 480, 232, 1000, 4000}});
    set_tone(&t[18], 2, 0, {{1400, 232, 0, 0, 200, 200}});
    set_tone(&t[20], 255, 0, {{425, 232, 0, 0, 200, 200}});
    set_tone(&t[21], 0, 0, {{425, 232, 0, 0, 200, 200}, {425, 232, 0, 0, 200, 1400}});
    for (int id : {22, 32})
        set_tone(&t[id], 255, 0, {{1000, 232, 1020, 232, 400, 400}, {1000, 232, 1020, 232, 400, 2000}});
    for (int id : {23, 28}) set_tone(&t[id], 255, 0, {{1000, 232, 1020, 232, 800, 2400}});
    set_tone(&t[24], 255, 0, {{1000, 232, 1020, 232, 200, 200}});
    set_tone(&t[25], 0, 0, {{1000, 232, 1020, 232, 400, 2000}});
    set_tone(&t[26], 255, 0, {{1000, 232, 1020, 232, 200, 600}});
    set_tone(&t[27], 0, 0, {{1000, 232, 1020, 232, 1000, 0}});
    set_tone(&t[29], 255, 0, {{890, 232, 910, 232, 800, 2400}});
    set_tone(&t[30], 255, 0, {{1260, 232, 1280, 232, 800, 2400}});
    set_tone(&t[31], 255, 0, {{800, 232, 820, 232, 800, 2400}});
    set_tone(&t[33], 255, 0, {{890, 232, 910, 232, 400, 400}, {890, 232, 910, 232, 400, 2000}});
    set_tone(&t[34], 255, 0, {{1260, 232, 1280, 232, 400, 400}, {1260, 232, 1280, 232, 400, 2000}});
    set_tone(&t[35], 255, 0, {{800, 232, 820, 232, 400, 400}, {800, 232, 820, 232, 400, 2000}});
    set_tone(&t[36], 255, 0, {{1260, 232, 1633, 232, 200, 200}});
    for (int id = 38; id <= 48; id++) set_tone(&t[id], 0, 1, {{440, 212, 0, 0, 300, 300}});
    // Uses only the first twelve DTMF pairs, 1 to 9, 0, * and #. Tone 49 is therefore digit 1 (697
    // and 1209 Hz), tone 58 digit 0 and tone 60 the # key.
    for (int i = 0; i < 12; i++)
        set_tone(&t[49 + i], 255, 0, {{kDtmf[i][0], 220, kDtmf[i][1], 200, 100, 0}});
    // Three single frequencies follow one another directly; only the last step has a nonzero off
    // value.
    for (int id = 61; id <= 64; id++)
        set_tone(&t[id], 255, 0, {{950, 232, 0, 0, 330, 0}, {1400, 232, 0, 0, 330, 0}, {1800, 232, 0, 0, 330, 1000}});
    // Covers all sixteen pairs, this time with repeat 0 and control flag 1. The letters A to D
    // land on tones 77 to 80.
    for (int i = 0; i < 16; i++)
        set_tone(&t[65 + i], 0, 1, {{kDtmf[i][0], 220, kDtmf[i][1], 200, 100, 0}});
    // Uses the frequencies of digit 0 again, but with different l1 and l2 values from tones 58 and
    // 74.
    set_tone(&t[81], 0, 0, {{941, 100, 1336, 100, 100, 0}});
}

// Defines only tones 0 to 9 with steps and empties the rest, so no index is left with old data.
void fill_tones_country1(SToneDef* t) {
    // One step of zeros still counts as a step: ucSteps is 1 here, against 0 for the emptied tones
    // at the end.
    set_tone(&t[0], 1, 0, {{0, 0, 0, 0, 0, 0}});
    set_tone(&t[1], 255, 0, {{480, 100, 620, 100, 250, 250}});
    set_tone(&t[2], 1, 0, {{440, 100, 0, 0, 1500, 8000}, {440, 100, 0, 0, 500, 8000}});
    set_tone(&t[3], 1, 0, {{440, 100, 0, 0, 300, 10000}});
    // Uses all four steps that set_tone can keep.
    set_tone(&t[4], 1, 0,
             {{350, 100, 440, 100, 100, 0}, {350, 100, 440, 100, 100, 0}, {350, 100, 440, 100, 0, 100},
              {350, 100, 440, 100, 0, 100}});
    set_tone(&t[5], 255, 0, {{350, 100, 0, 0, 0, 0}});
    set_tone(&t[6], 255, 0, {{400, 100, 0, 0, 600, 600}});
    set_tone(&t[7], 255, 0, {{400, 100, 25, 100, 400, 200}, {400, 100, 25, 100, 400, 260}});
    set_tone(&t[8], 1, 0, {{950, 100, 0, 0, 330, 0}, {1400, 100, 0, 0, 330, 0}, {1800, 100, 0, 0, 330, 0}});
    set_tone(&t[9], 0, 1, {{440, 212, 0, 0, 300, 300}});
    for (int id = 10; id < VAPI_TONE_COUNT; id++) set_tone(&t[id], 0, 0, {});
}

// Fills the caller-ID generator and detector blocks. Both countries are given the same values, so
// a difference between them has to be written after this call.
void fill_cid(SCountryInfo* c) {
    SCidGenParams& g = c->stCidGen;
    std::memset(&g, 0, sizeof g);
    g.ucForm = 0;
    g.ucPrefix = 1;
    // Has to match the number of bytes placed in aucMsg, here the single 'a'.
    g.ucMsgLen = 1;
    g.aucMsg[0] = 'a';
    g.C1 = 182, g.C2 = 0, g.C3 = 1, g.C4 = 300, g.C5 = 0, g.C6 = 180;
    g.C7 = 212, g.C8 = 0, g.C9 = 1, g.C10 = 100;
    g.C11 = 2130, g.C12 = 2750, g.C13 = 80, g.C14 = 212, g.C15 = 212;
    g.C16 = 97, g.C17 = 100, g.C18 = 40, g.C19 = 200, g.C20 = 0, g.C21 = 1, g.C22 = 300;
    g.ucAlertTone = 0;
    g.C23 = 40;
    g.pstAlertTone = nullptr;
    SCidDetParams& d = c->stCidDet;
    // Assigns by position, so a change to the member order of SCidDetParams would silently shift
    // these values.
    d = {0, 0, 2, 0, 0, 192, 96, 24, 13, 20, 60, 112, 0, 2};
}

}  // namespace

// Clears the whole block before setting anything, so caller changes are lost and members not named
// here end up zero.
void DMGR_SetVoIPDefaults(SVoIPParams* p) {
    if (p == nullptr) return;
    std::memset(p, 0, sizeof *p);
    // RTP version 2. The payload type below, 8, is PCMA in the standard audio profile and equals
    // what entry 8 of the payload table receives.
    p->stVopena.uRtpHeaderV = 2;
    p->stVopena.uRtpHeaderPT = 8;
    p->stJbopt = {{0, 200, 0, 10000, 0, 500}};
    p->stDtmfOpt = {{0, 1, 0, 0, 0, 0}};
    p->stEchoCan = {{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}};
    fill_vceopt(&p->stVceopt);
    // Marks each entry with 0xFF first, so those missing from the list below stay distinguishable
    // from payload type 0, which is a real one.
    for (auto& pt : p->astPayloadType) pt = {0xFF, 0};
    const uint8_t kPt[][2] = {{0, 0},  {1, 19},  {2, 2},   {4, 4},   {5, 96},  {6, 97},  {8, 8},
                              {9, 98}, {15, 15}, {18, 18}, {22, 13}, {25, 100}, {27, 3}};
    // Each pair is table index, then payload type: {25, 100} puts 100 in entry 25, while entry 3
    // is not listed and stays 0xFF. The highest index is 27, so the table needs at least 28
    // entries.
    for (const auto& e : kPt) p->astPayloadType[e[0]].ucPT = e[1];
    p->ucCodec = 8;
    fill_iphdr(&p->stIpHdr);
    fill_faxopt(&p->stFaxOpt);
    p->ucFaxLevel = 10;
    p->ucFaxSwitch = 0;
    p->ucFaxSwitchEvents = 3;
}

// Shares the three fill helpers with the VoIP defaults, so a change to a helper affects both kinds
// of connection.
void DMGR_SetFoIPDefaults(SFoIPParams* p) {
    if (p == nullptr) return;
    std::memset(p, 0, sizeof *p);
    fill_vceopt(&p->stVceopt);
    fill_faxopt(&p->stFaxOpt);
    fill_iphdr(&p->stIpHdr);
    p->ucFaxLevel = 10;
}

// Also resets the static VoIP, FoIP and country blocks, even when cfg is not the global
// configuration. Run it before applying custom defaults, because it overwrites them.
void DMGR_SetVAPIDefaults(SVapiConfig* cfg) {
    if (cfg == nullptr) return;
    cfg->uiRespTimeout = 30;
    cfg->uiDevCount = 20;
    cfg->uiCountryCount = 2;
    cfg->pstCountries = astCountryInfoList_g;
    cfg->pstConfDefaults = &stConfParams_g;
    cfg->pstVoipDefaults = &stVoipDefaultParams_g;
    cfg->pstFoipDefaults = &stFoipDefaultParams_g;
    DMGR_SetVoIPDefaults(&stVoipDefaultParams_g);
    DMGR_SetFoIPDefaults(&stFoipDefaultParams_g);
    fill_tones_country0(astCountryInfoList_g[0].astTones);
    fill_tones_country1(astCountryInfoList_g[1].astTones);
    fill_cid(&astCountryInfoList_g[0]);
    fill_cid(&astCountryInfoList_g[1]);
}

// The argument position selects the device type: t0 gets table row 0, t1 row 1 and t2 row 2.
void DMGR_SetVAPIDeviceConfig(SDeviceConfig* t0, SDeviceConfig* t1, SDeviceConfig* t2) {
    fill_device_config(t0, 0);
    fill_device_config(t1, 1);
    fill_device_config(t2, 2);
}

SConfDefaults* DMGR_GetConfDefaults(void) { return &stConfParams_g; }

// The count is zero until DMGR_SetVAPIDefaults has run on the global configuration, so earlier
// calls return null. Afterwards 0 and 1 are valid and 2 gives null.
SCountryInfo* DMGR_GetCountryDefaults(uint8_t country) {
    return country < stVAPIConfig_g.uiCountryCount ? &astCountryInfoList_g[country] : nullptr;
}

// Checks only the type. Before DMGR_Init the entry returned is still all zero, with no codec
// marked as supported.
SDeviceConfig* DMGR_GetVAPIDeviceConfig(uint8_t dev_type) {
    return dev_type < VAPI_DEVICE_TYPES ? &astDeviceConfig_g[dev_type] : nullptr;
}
