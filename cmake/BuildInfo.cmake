# Appending the build information is added here.
