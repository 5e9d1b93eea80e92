# Writes a small APM bundle for testing the package with APM: the fake
# gateway as the gateway executable, placeholder instrumentation assets and a
# bundle-manifest.json listing every file with its size and SHA-256.
#   cmake -DGATEWAY=<exe> -DOUT=<folder> -P MakeTestAPMBundle.cmake
file(REMOVE_RECURSE "${OUT}")
set(placeholders
    instrumentation/dotnet/net/OpenTelemetry.AutoInstrumentation.StartupHook.dll
    instrumentation/dotnet/win-x64/OpenTelemetry.AutoInstrumentation.Native.dll
    instrumentation/java/opentelemetry-javaagent.jar
    instrumentation/node/bootstrap.js
    instrumentation/node/node_modules/@opentelemetry/auto-instrumentations-node/package.json
    instrumentation/python/wheelhouse/opentelemetry_distro-0.65b0-py3-none-any.whl
    instrumentation/python/wheelhouse/opentelemetry_instrumentation_flask-0.65b0-py3-none-any.whl
    instrumentation/python/wheelhouse/opentelemetry_instrumentation_requests-0.65b0-py3-none-any.whl
    instrumentation/python/install-tavrunepythontracing.ps1
    instrumentation/python/constraints.txt
    instrumentation/python/readme.txt)
foreach(rel IN LISTS placeholders)
  file(WRITE "${OUT}/${rel}" "placeholder for ${rel} (test bundle)\n")
endforeach()
file(MAKE_DIRECTORY "${OUT}/gateway")
file(COPY_FILE "${GATEWAY}" "${OUT}/gateway/tavrune-telemetry-gateway.exe")

set(files gateway/tavrune-telemetry-gateway.exe ${placeholders})
set(entries "")
foreach(rel IN LISTS files)
  file(SIZE "${OUT}/${rel}" size)
  file(SHA256 "${OUT}/${rel}" sha)
  if(entries)
    string(APPEND entries ",\n")
  endif()
  string(APPEND entries "    {\"path\": \"${rel}\", \"size\": ${size}, \"sha256\": \"${sha}\"}")
endforeach()
file(WRITE "${OUT}/bundle-manifest.json" "{
  \"components\": [
    {\"name\": \"tavrune-telemetry-gateway\", \"version\": \"0.158.0-tv2\"},
    {\"name\": \"opentelemetry-dotnet-auto\", \"version\": \"1.16.0\"},
    {\"name\": \"opentelemetry-javaagent\", \"version\": \"2.31.0\"},
    {\"name\": \"opentelemetry-node-auto\", \"version\": \"0.79.0\"},
    {\"name\": \"opentelemetry-python-auto\", \"version\": \"0.65b0\"}
  ],
  \"files\": [
${entries}
  ]
}
")
