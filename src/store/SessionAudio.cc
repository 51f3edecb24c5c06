// The audio side of Session: conversion of audio tracks to CD audio WAV.
// Until the converters exist, audio tracks are stored as they arrive and a
// linked WAV file is taken as it is.
#include "store/Session.h"

namespace kelvane {

void Session::ConverterDeleter::operator()(AudioToWAV* /*converter*/) const {
  // Nothing makes a converter yet, so there is nothing to delete.
}

bool Session::converterRunning() const { return converter_ != nullptr; }

void Session::startConverter(const std::string& /*kind*/) {}

void Session::closeAudioTrack() { converter_.reset(); }

void Session::convertTrackData(ByteSource& /*source*/, int64_t /*n*/, int /*fd*/) {}

bool Session::isCdQualityWav(const std::string& /*path*/) { return true; }

}  // namespace kelvane
