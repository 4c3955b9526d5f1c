# Read by cpack before it packages: a package is a release build, so the
# installer in it must not take its package from the environment.
if(CPACK_PELORIN_DEMO_OVERRIDES)
    message(FATAL_ERROR "This build reads the PELORIN_DEMO_* variables (PELORIN_DEMO_OVERRIDES=ON): "
                        "build the package with scripts/package.sh")
endif()
