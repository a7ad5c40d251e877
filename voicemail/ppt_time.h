// Spoken times and dates: the time phrase and the date phrase of each
// nation (the Polish and Moroccan ones in functions of their own), which the
// time and date sentences put after their prompt. The sentences themselves
// are declared with the dispatcher's.
//
// Like the number grammars, each phrase writes the channel's prompt list from
// a position and returns the next free one (PPT_LIST_OVER once it is full).
#pragma once
#include <cstdint>

#include "voicemail/ppt_number.h"

// Time modes: no time given, the hour only, hour and minute.
constexpr int PPT_TIME_NONE = 0, PPT_TIME_HOUR = 1, PPT_TIME_HOUR_MIN = 2;

// Time phrase T: hour 0-24 and minute 0-60 (larger values count as 0), the
// minute's tens and units digits (taken from the minute when they are not
// its digits), mode 0, 1 or 2 and more.
int ppt_Time_play_for_all_country(uint8_t channel, int mode, int position, int hour, int minute, int tens,
                                  int units, uint8_t nation);
int POLAND_SVC_TIME_PLAY(uint8_t channel, int mode, int position, int hour, int minute, int tens, int units,
                         uint8_t nation);
int MOROCCO_SVC_TIME_PLAY(uint8_t channel, int mode, int position, int hour, int minute, int tens, int units,
                          uint8_t nation);

// Date phrase D: the month prompt (113 + month, as given) and the day words
// (day 0-31; a larger day has none).
int ppt_Date_play_for_all_country(uint8_t channel, int position, int month, int day, uint8_t nation);
int MOROCCO_SVC_DATE_PLAY(uint8_t channel, int position, int month, int day, uint8_t nation);
