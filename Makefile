# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
.DEFAULT_GOAL := help

.PHONY: help deps build test run bench package fuzz clean

help:
	@echo "make run      set up, build and start the radio against the reference service"
	@echo "make test     set up, build and run every test suite"
	@echo "make bench    run the benchmarks (ratios against a reference measured in the same run)"
	@echo "make package  build the Debian package of the host (build/package/*.deb);"
	@echo "              needs ORVANE_UPDATER_PUBKEY or ORVANE_UPDATER_PUBKEY_FILE (the release update key)"
	@echo "make fuzz     run the fuzz targets for longer"

deps:
	scripts/install-deps

build: deps
	scripts/build

test: build
	scripts/test

run: build
	scripts/run

bench: build
	scripts/bench

package: build
	scripts/package

fuzz: build
	scripts/fuzz

clean:
	rm -rf build ui/dist ui/public/codec
