#pragma once
/* Filter ids and filter kinds. Every rule the service sets in the engine has a 32-bit id whose
 * bits 16 to 31 hold the priority of the rule's filter kind and bits 0 to 15 a sequence; the
 * engine keeps each direction's list in ascending id order, so the kinds keep their priority
 * order there, and the priority byte of the id an alert names tells the kind that fired. The
 * service files each rule under one kind and deletes and replaces the engine's filters kind by
 * kind. The table of priorities is the service's (GetFilterPriority); the kinds are named here,
 * with the rest of the engine device's contract (see vxd_records.h). */

#define VXD_FILTER_ID_PRIORITY_SHIFT 16u
#define VXD_FILTER_ID_SEQUENCE_MASK 0xFFFFu

#define VXD_FILTER_KIND_SYSTEM_FEATURES 1u
#define VXD_FILTER_KIND_FIREWALL 2u       /* firewall options and firewall traffic rules */
#define VXD_FILTER_KIND_TIME_WINDOW 3u    /* a user's access times */
#define VXD_FILTER_KIND_SYSTEM_WEBSITE 4u /* the system's web site lists */
#define VXD_FILTER_KIND_RATING_LABEL 5u   /* PICS rating labels */
#define VXD_FILTER_KIND_APP_CONTROL 6u    /* application control */
#define VXD_FILTER_KIND_USER_WEB 7u       /* a user's web, type, size, content and membership */
#define VXD_FILTER_KIND_RECORDING 8u      /* traffic recording */
#define VXD_FILTER_KIND_SPARE_9 9u
#define VXD_FILTER_KIND_INCOMING_ERASE 10u /* erasing of incoming content */
#define VXD_FILTER_KIND_SPARE_11 11u
#define VXD_FILTER_KIND_RATE_CONTROL 12u
#define VXD_FILTER_KIND_ACCESS_MODE 13u      /* a user's access mode */
#define VXD_FILTER_KIND_CONTENT_SCAN 15u     /* content scanning and mail tracking */
#define VXD_FILTER_KIND_TRAFFIC 16u          /* traffic-management rules */
#define VXD_FILTER_KIND_GLOBAL_FILTERING 17u /* the stored global block, ahead of every rule */
#define VXD_FILTER_KIND_SPARE_18 18u
#define VXD_FILTER_KIND_SPARE_19 19u
#define VXD_FILTER_KIND_WEB_BODY 20u /* web content body rules */

/* The spare kinds keep their rows in the priority table, so the ids of every kind keep their
 * order, but no rule builder files rules under them. */
