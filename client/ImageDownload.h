#pragma once

#include <functional>
#include <string>

#include "client/UpdateCheck.h"

namespace tamblor::internal {

// Receives the bytes so far and the total; false stops the download.
using DownloadProgress = std::function<bool(unsigned long long, unsigned long long)>;

// Downloads the offer's image into folder as <imageName> through <imageName>.part, held
// locked, resuming what an earlier try left there, and names it without replacing any
// item (see tamblor_download_update). Returns the image's path.
std::string downloadImage(const UpdateOffer& offer, const HttpOptions& http,
                          const std::string& folder, const DownloadProgress& progress);

}  // namespace tamblor::internal
