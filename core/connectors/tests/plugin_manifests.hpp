#pragma once
// The weather plugin of the script plugin tests: one password field, one tool with one parameter, a query, a
// header, a result path and a test request.

#include <string_view>

namespace brelin::testing {

inline constexpr std::string_view kWeatherManifest = R"(id = "weather"
name = "Weather"
description = "Forecasts for a city"
version = "1.0.0"
guide = """
Call forecast with a city name."""
allowed_hosts = ["api.weather.example"]

[[fields]]
key = "api_key"
label = "API key"
kind = "password"
required = true

[[tools]]
name = "forecast"
title = "Forecast"
description = "Gets the forecast for a city."

[[tools.params]]
name = "city"
description = "City name"
required = true

[tools.http]
url = "https://api.weather.example/v1/forecast"
result_path = "data..items."
[tools.http.query]
q = "{{args.city}}"
[tools.http.headers]
x-api-key = "{{ api_key }}"

[test]
url = "https://api.weather.example/v1/ping"
)";

}  // namespace brelin::testing
