#!/usr/bin/env bash
# A libFuzzer session on the camera discovery readers (SSDP answers, the Sony
# device and imaging descriptions, the Canon device description, the URLs in
# them). Not part of the test run.
#
#   tests/fuzz/fuzz_ssdp.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-ssdp: corpus, crashes, binary),
# FUZZ_JOBS (parallel fuzzing processes, default 2).
#
# The readers are pure text code (src/capture/camera_discovery_parse.cpp,
# libcurl's URL API for URLs), built with clang (libFuzzer),
# AddressSanitizer and UndefinedBehaviorSanitizer. A crash input is written
# to $FUZZ_WORK/crashes/; replay it with `$FUZZ_WORK/ssdp_description_fuzz FILE`
# and keep it as a case of tests/capture/camera_discovery_tests.cpp once fixed.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-ssdp "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev libcurl4-openssl-dev nlohmann-json3-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
st=urn:schemas-sony-com:service:DigitalImaging:1
canon=urn:schemas-canon-com:service:ICPO-CameraControlAPIService:1
printf 'HTTP/1.1 200 OK\r\nLOCATION: http://192.168.0.7:64321/dd.xml\r\nST: %s\r\nUSN: uuid:A::%s\r\nSERVER: SonyImagingDevice/1\r\n\r\n' \
  "$st" "$st" >"$work/seeds/sony_answer"
printf 'NOTIFY * HTTP/1.1\nlocation: http://[fe80::1]/d.xml\nnt: upnp:rootdevice\nusn: uuid:B\n' >"$work/seeds/notify"
printf 'HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.5:49152/upnp/CameraDevDesc.xml\r\nST: %s\r\nUSN: uuid:C::%s\r\n\r\n' \
  "$canon" "$canon" >"$work/seeds/canon_answer"
printf 'http://192.168.0.9/sony/dd.xml\n<root><friendlyName>ILCE</friendlyName><UDN>uuid:s</UDN><SCPDURL>imaging.xml</SCPDURL>\n<X_ServerVersion>3.00</X_ServerVersion><X_ModelName>ILCE-7M4</X_ModelName><X_PTP_PairingNecessity>Unnecessary</X_PTP_PairingNecessity><X_PTP_Versions>2.0</X_PTP_Versions><X_SSH_Support>Enable</X_SSH_Support></root>\n' \
  >"$work/seeds/sony_descriptions"
printf '<?xml version="1.0"?><root><device><modelName>EOS R5</modelName><serialNumber/><serialNumber> 0123 </serialNumber><UDN>uuid:c</UDN><ns:X_accessURL xmlns:ns="urn:x">http://192.168.1.2:8080/ccapi//</ns:X_accessURL><X_deviceNickname>  </X_deviceNickname></device></root>' \
  >"$work/seeds/canon_description"

fuzz_build ssdp_description_fuzz capture/camera_discovery_parse.cpp core/text.cpp -lcurl
fuzz_run ssdp_description_fuzz 8192
fuzz_report
