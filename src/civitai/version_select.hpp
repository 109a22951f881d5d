#pragma once
// The catalog looked up by key: a version by id, a version by the SHA-256 of one of its files, a model with
// all its versions. Nothing is cached; each call is one request with a client of its own.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>

#include "civitai/asset.hpp"
#include "civitai/client.hpp"
#include "civitai/endpoints.hpp"

namespace quorva::civitai::version_select {

using client::CivitaiError;

boost::asio::awaitable<std::expected<asset::CivitaiVersion, CivitaiError>> fetch_version(
    std::uint64_t version_id, Endpoints endpoints = {}, std::stop_token stop = {});

// The hash is trimmed and lower-cased; anything but 64 hex digits then is InvalidInput, with nothing sent.
// A file the catalog does not know gives no version.
boost::asio::awaitable<std::expected<std::optional<asset::CivitaiVersion>, CivitaiError>> version_by_hash(
    std::string_view file_hash, Endpoints endpoints = {}, std::stop_token stop = {});

// A failure keeps the cause the catalog's answer gave (a server error, say), for the window's sentence.
boost::asio::awaitable<std::expected<asset::CivitaiModelDetails, client::Failure>> model_details(
    std::uint64_t model_id, Endpoints endpoints = {}, std::stop_token stop = {});

// The model answer through the caller's client settings; logs nothing of its own. A failure keeps the cause
// the catalog's answer gave.
boost::asio::awaitable<std::expected<asset::RawModelDetails, client::Failure>> fetch_model_details_raw(
    runtime::http::Options client, const Endpoints& endpoints, std::uint64_t model_id, std::stop_token stop = {});

// The record of a model answer: versions converted in order, the licence always set.
asset::CivitaiModelDetails details_from_raw(asset::RawModelDetails raw, std::string_view image_host_prefix);

// Trimmed and lower-cased when it is then 64 hex digits, else none.
std::optional<std::string> normalize_file_hash(std::string_view file_hash);

}  // namespace quorva::civitai::version_select
