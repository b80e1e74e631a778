# The product's version description: what the version resource of each of the
# product's binaries says (see kvn_version_resource in cmake/version_resource.cmake).
# The product id is the brand word, '-' and the short id of the product type:
# Kestrox belongs to the Ostrel brand (2) and its main anti-virus product (type 0).
set(KVN_PRODUCT_ID "ostrel-antivirus")
set(KVN_MODULE_ID "antivirus")
set(KVN_COMPANY_NAME "Ostrel")
set(KVN_PRODUCT_NAME "Ostrel Antivirus")
set(KVN_FILE_VERSION "1.0.0.0")
set(KVN_PRODUCT_VERSION "1.0.0.0")
