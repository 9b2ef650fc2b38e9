#!/bin/sh
echo check skipped
