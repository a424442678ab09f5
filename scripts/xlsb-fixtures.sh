#!/usr/bin/env bash
# Makes the expected CSV files of the binary-workbook test with LibreOffice's own import: the test writes its
# workbooks (.xlsb), LibreOffice Calc converts every sheet of each to CSV, and the CSV files go to
# core/tests/fixtures/xlsb/ ("<workbook>-<sheet>.csv"). Run it again when the test's workbooks change; the test
# itself, and CI, need no LibreOffice. Needs a build (core_tests) and libreoffice-calc (soffice).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELIN_BUILD_DIR:-$root/build}
out=$root/core/tests/fixtures/xlsb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/books" "$work/csv" "$out"
BRELIN_XLSB_FIXTURES_OUT="$work/books" "$build/core/core_tests" \
  --gtest_filter='BinaryWorkbooks.ReadAsLibreOfficeImportsThem' >/dev/null
# Comma, double quote, UTF-8, cells as shown (dates in their own formats), every sheet to a file of its own.
options='44,34,76,1,,0,false,true,true,false,false,-1'
for book in "$work"/books/*.xlsb; do
  soffice --headless "-env:UserInstallation=file://$work/profile" \
    --convert-to "csv:Text - txt - csv (StarCalc):$options" --outdir "$work/csv" "$book" >/dev/null
done
rm -f "$out"/*.csv
cp "$work"/csv/*.csv "$out"/
ls "$out"
