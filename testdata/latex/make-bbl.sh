#!/bin/sh
# Regenerates plain.bbl, plainnat.bbl and ieeetr.bbl from refs.bib with
# latex and bibtex (TeX Live). Run from this folder.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for style in plain plainnat ieeetr; do
    sed "s/STYLE/$style/" refs.tex > "$work/$style.tex"
    cp refs.bib "$work/"
    (cd "$work" && latex -interaction=nonstopmode "$style.tex" > /dev/null && bibtex "$style" > /dev/null)
    cp "$work/$style.bbl" "$style.bbl"
done
